/*
 * Has OpenSSL parse one PEM certificate after another until a read fails, freeing each; a single
 * success is enough for true.
 */
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>

#include "net/http_client_internal.hpp"

namespace orvelvpn::net::detail {

bool _can_load_bundle(const std::filesystem::path& path) {
  if (path.empty()) return false;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  bool any = false;
  while (X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
    any = true;
    X509_free(cert);
  }
  std::fclose(f);
  return any;
}

}  // namespace orvelvpn::net::detail
