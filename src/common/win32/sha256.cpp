/*
 * Computes SHA-256 through the Windows CNG API, for bytes that arrive in pieces or as one text.
 * The constructor opens the provider and the hash, update feeds bytes in order, and hex ends the
 * hash and gives its lower-case hex digits. A negative CNG status at any of these steps is thrown
 * as an OSError.
 */
#include "common/sha256.hpp"

#include <windows.h>
//
#include <bcrypt.h>

#include <algorithm>

#include "common/error.hpp"
#include "common/text.hpp"

namespace orvelvpn {

namespace {
Error failed() { return Error("Не удалось вычислить SHA-256", ErrorKind::OSError); }
}  // namespace

struct Sha256::State {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  // The hash goes before the provider it was created from. A handle still null was not opened, as
  // when the constructor throws halfway.
  ~State() {
    if (hash != nullptr) BCryptDestroyHash(hash);
    if (algorithm != nullptr) BCryptCloseAlgorithmProvider(algorithm, 0);
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  if (BCryptOpenAlgorithmProvider(&state_->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0 ||
      BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0) < 0) {
    throw failed();
  }
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  for (std::string_view rest = bytes; !rest.empty();) {
    // BCryptHashData takes a 32-bit length, so 2.5 GiB goes in three calls; empty input makes
    // none.
    const auto n = static_cast<ULONG>(std::min<std::size_t>(rest.size(), 1u << 30));
    if (BCryptHashData(state_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(rest.data())), n, 0) < 0) {
      throw failed();
    }
    rest.remove_prefix(n);
  }
}

std::string Sha256::hex() {
  unsigned char digest[32];
  // Finishing ends the hash: no update or second hex may follow on the same object.
  if (BCryptFinishHash(state_->hash, digest, sizeof digest, 0) < 0) throw failed();
  return text::hex_lower(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.hex();
}

}  // namespace orvelvpn
