/*
 * Builds the service's addresses from the host names and IPv4 address of the build settings, and
 * answers two questions about them: the cabinet link for a code, and whether a host is the
 * service's own. The lists are constants filled once during static initialisation.
 */
#include "profile/endpoints.hpp"

#include "build_config.hpp"
#include "common/text.hpp"

namespace orvelvpn::profile {

namespace {
std::string https_url(const std::string& host, const char* path) { return "https://" + host + path; }
std::string http_url(const std::string& host, const char* path) { return "http://" + host + path; }
}  // namespace

const std::string SERVICE_HOST = build::SERVICE_HOST;
const std::string SERVICE_WWW_HOST = build::SERVICE_WWW_HOST;
const std::string REPORT_IPV4 = build::REPORT_IPV4;

// Lowered here because is_service_host lowers only its argument before comparing.
const std::vector<std::string> SERVICE_HOSTS = {text::ascii_lower(build::SERVICE_HOST),
                                                text::ascii_lower(build::SERVICE_WWW_HOST)};

const std::string SITE_URL = https_url(build::SERVICE_HOST, "/");

const std::string CABINET_URL_PREFIX = https_url(build::SERVICE_HOST, "/a/");

const std::vector<std::string> ACCESS_RESOLVE_URLS = {
    https_url(build::SERVICE_HOST, "/api/access/resolve"),
};

const std::vector<std::string> UPDATE_MANIFEST_URLS = {
    https_url(build::SERVICE_HOST, "/downloads/windows/manifest.json"),
    http_url(build::SERVICE_HOST, "/downloads/windows/manifest.json"),
};

const std::vector<std::string> REPORT_ENDPOINTS = {
    https_url(build::SERVICE_HOST, "/vpn/report"),
    https_url(build::SERVICE_HOST, "/vpn-report"),
    http_url(build::REPORT_IPV4, "/vpn-report"),
};

const std::vector<std::string> PERSONAL_LINK_MARKERS = {"/a/", "/vpn/cabinet/", "/vpn/sub/", "/vpn/u/",
                                                        "/vpn/v/"};

// Only changes letter case: "kw-ab12-cd34" ends the link as "KW-AB12-CD34". The code is neither
// checked nor escaped.
std::string cabinet_url_for(std::string_view access_code) {
  return CABINET_URL_PREFIX + text::ascii_upper(access_code);
}

bool is_service_host(std::string_view host) {
  const std::string lower = text::ascii_lower(host);
  for (const auto& h : SERVICE_HOSTS) {
    if (lower == h) return true;
  }
  return false;
}

}  // namespace orvelvpn::profile
