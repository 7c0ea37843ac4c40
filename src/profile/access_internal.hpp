#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.hpp"
#include "profile/access.hpp"
#include "profile/subscription_body.hpp"

// Module-private steps of the access import, declared here so tests can reach them.
namespace orvelvpn::profile::detail {

// The resolver's answer as the import reads it; none of the texts is trimmed.
struct ResolvedAccess {
  std::string subscription;
  std::string cabinet_url;
  std::string public_code;
  std::string expires_at;
};

// Resolves a text and requires an active subscription.
ResolvedAccess _resolve_access_input(const std::string& text, const AccessOptions& options = {});

// A text holding an access code, or an http(s) URL whose path holds a personal-link marker.
// Throws the link splitter's failure on an unbalanced bracket in the authority.
bool _looks_like_access_input(std::string_view text);

// One request for the resolver or a subscription: verified HTTPS with the CA bundle when it
// loads (else the system trust store), the standard redirects, the system proxy, and the
// time-out for connecting and for each read. Fails like the HTTP client.
net::Response _urlopen(net::Request request, std::chrono::milliseconds timeout,
                       const std::filesystem::path& ca_bundle);

// One GET of a subscription; the body is cut at 2,000,000 bytes (`truncated` says so).
net::Response _download_subscription(const std::string& url, const AccessOptions& options = {});

// The text of a downloaded body. A body cut at the limit loses its last, cut line, before
// decoding and, for base64, after it too.
std::string _subscription_text(std::string_view body, bool cut);

// Parses every link (the first bad one fails), keeps the supported tunnels in priority
// order and names the set with its local id. valid_utf8: the links are views into a text
// known to be valid UTF-8.
StoredProfile _build_profile(const std::vector<std::string_view>& links, std::string_view source,
                             const ResolvedAccess& resolved, bool valid_utf8);

}  // namespace orvelvpn::profile::detail
