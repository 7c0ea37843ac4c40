// What libcurl is told to trust: the request's own bundle, or the system's certificates.
#include <curl/curl.h>

#include <utility>

#include "net/http_client_internal.hpp"
#include "platform/paths.hpp"

namespace orvelvpn::net::detail {

TrustFiles _trust_files_for(const Request& request) {
  TrustFiles files;
  if (request.trust == Trust::BundleOrSystem && _can_load_bundle(request.ca_bundle)) {
    files.bundle = true;
    // UTF-8, as libcurl takes file names on Windows too: a profile path is rarely ASCII there.
    const std::u8string name = request.ca_bundle.u8string();
    files.ca_file.assign(name.begin(), name.end());
    files.ca_dir = "";  // the bundle alone
    return files;
  }
#ifndef _WIN32
  // libcurl looks at neither variable itself; OpenSSL's own rules do.
  if (std::string file = platform::get_env("SSL_CERT_FILE"); !file.empty()) files.ca_file = std::move(file);
  if (std::string dir = platform::get_env("SSL_CERT_DIR"); !dir.empty()) files.ca_dir = std::move(dir);
#endif
  return files;
}

long _tls_options(const TrustFiles& trust) {
#ifdef _WIN32
  long options = CURLSSLOPT_REVOKE_BEST_EFFORT;
  if (!trust.bundle) options |= CURLSSLOPT_NATIVE_CA;
  return options;
#else
  (void)trust;
  return 0;
#endif
}

}  // namespace orvelvpn::net::detail
