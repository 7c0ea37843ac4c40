#pragma once

#include <string>
#include <string_view>
#include <vector>

// The access service's addresses, built from the service-host build settings. Defined in
// endpoints.cpp; like any namespace-scope object they are not for use while other static
// objects are still being initialised.
namespace orvelvpn::profile {

// The service's host name, its "www." twin, and the fixed IPv4 address of the last report
// endpoint.
extern const std::string SERVICE_HOST;
extern const std::string SERVICE_WWW_HOST;
extern const std::string REPORT_IPV4;

// The service's own hosts, lower-case: SERVICE_HOST, then SERVICE_WWW_HOST.
extern const std::vector<std::string> SERVICE_HOSTS;

// The site root, opened in the browser.
extern const std::string SITE_URL;

// The personal cabinet is this prefix followed by the access code in upper case.
extern const std::string CABINET_URL_PREFIX;

// The resolver, over verified HTTPS only: it hands the subscription to whoever holds the
// code, and its answer picks the servers that carry all traffic.
extern const std::vector<std::string> ACCESS_RESOLVE_URLS;

// The update manifest: HTTPS, then plain HTTP.
extern const std::vector<std::string> UPDATE_MANIFEST_URLS;

// The error report endpoints in the order of attempts: two over HTTPS on the service
// host, then plain HTTP at the fixed IPv4 address.
extern const std::vector<std::string> REPORT_ENDPOINTS;

// Path parts that make an http(s) URL one of the service's personal links.
extern const std::vector<std::string> PERSONAL_LINK_MARKERS;

// CABINET_URL_PREFIX followed by the code in (ASCII) upper case.
std::string cabinet_url_for(std::string_view access_code);

// True when host (any letter case, without port or user part) is one of SERVICE_HOSTS.
bool is_service_host(std::string_view host);

}  // namespace orvelvpn::profile
