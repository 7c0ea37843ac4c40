#include "common/sha256.hpp"

#include <openssl/evp.h>

#include "common/error.hpp"
#include "common/text.hpp"

namespace orvelvpn {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    throw Error("Не удалось вычислить SHA-256", "OSError");
  }
  return text::hex_lower(std::string_view(reinterpret_cast<const char*>(digest), size));
}

}  // namespace orvelvpn
