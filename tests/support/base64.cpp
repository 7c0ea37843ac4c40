/*
 * Encodes bytes as base64 through OpenSSL.
 */
#include "support/base64.hpp"

#include <openssl/evp.h>

namespace orvelvpn::test {

std::string base64(const std::string& bytes) {
  // Four characters per started group of three bytes: 4 bytes give 8.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace orvelvpn::test
