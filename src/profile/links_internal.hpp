#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "profile/records.hpp"

// Link and tunnel helpers private to the profile module (the import and the loader use them).
namespace orvelvpn::profile {

// Transparent, so keys are looked up without building a string.
using QueryMap = std::map<std::string, std::string, std::less<>>;

// The trimmed lines of a text (split at runs of CR and LF) that begin with "vless://", as
// views into the text. They are raw bytes: parse_vless_link reads them as UTF-8 with
// replacement.
std::vector<std::string_view> _extract_vless_links(std::string_view text);

// Splits at "&", decodes "+" and percent escapes in keys and values; the last value of a
// repeated key wins. The query is made valid UTF-8 first, as a link's whole text is.
QueryMap _parse_qs(std::string_view query);

// TLS over WebSocket, or REALITY over TCP with both its key and short id.
bool _is_supported_profile(const VlessProfile& profile);

// 0 for TLS over WebSocket, 1 for REALITY, 2 for anything else; tunnels are kept in
// ascending priority by a stable sort.
int _profile_priority(const VlessProfile& profile);

// The links parsed, the supported tunnels kept in ascending priority in the order they came.
// A link that does not parse fails the whole list.
std::vector<VlessProfile> _supported_tunnels(const std::vector<std::string_view>& links);

// First 8 lower-case hex digits of SHA-256 over the uuids joined by line feeds.
std::string _local_id_for(const std::vector<VlessProfile>& profiles);

}  // namespace orvelvpn::profile
