#include "common/sha256.hpp"

#include <windows.h>
//
#include <bcrypt.h>

#include <algorithm>

#include "common/error.hpp"
#include "common/text.hpp"

namespace orvelvpn {

std::string sha256_hex(std::string_view bytes) {
  const auto failed = [] { return Error("Не удалось вычислить SHA-256", "OSError"); };
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) throw failed();
  BCRYPT_HASH_HANDLE hash = nullptr;
  unsigned char digest[32];
  bool ok = BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) >= 0;
  for (std::string_view rest = bytes; ok && !rest.empty();) {
    const auto n = static_cast<ULONG>(std::min<std::size_t>(rest.size(), 1u << 30));
    ok = BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(rest.data())), n, 0) >= 0;
    rest.remove_prefix(n);
  }
  ok = ok && BCryptFinishHash(hash, digest, sizeof digest, 0) >= 0;
  if (hash != nullptr) BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(algorithm, 0);
  if (!ok) throw failed();
  return text::hex_lower(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace orvelvpn
