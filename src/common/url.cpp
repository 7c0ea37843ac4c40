#include "common/url.hpp"

#include <algorithm>

namespace orvelvpn::url {

Authority authority_at(std::string_view url, std::size_t begin, std::string_view ends) {
  Authority a;
  a.begin = std::min(begin, url.size());
  // When no ending character follows, npos is clamped to the URL's length.
  a.end = std::min(url.find_first_of(ends, a.begin), url.size());
  const std::string_view whole = url.substr(a.begin, a.end - a.begin);
  // The last "@" counts: "u@x@host:1" gives "host:1".
  const auto at = whole.rfind('@');
  a.host_begin = at == std::string_view::npos ? a.begin : a.begin + at + 1;
  a.host_port = url.substr(a.host_begin, a.end - a.host_begin);
  return a;
}

Parts split(std::string_view url, std::string_view authority_ends) {
  Parts parts;
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return parts;
  parts.scheme = url.substr(0, colon);
  // Without "//" after the colon the authority keeps its default value.
  if (url.substr(colon + 1, 2) == "//") parts.authority = authority_at(url, colon + 3, authority_ends);
  return parts;
}

bool is_scheme(std::string_view s) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (s.empty() || !alpha(s.front())) return false;
  return std::all_of(s.begin(), s.end(), [&](char c) {
    return alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
}

std::optional<AuthorityParts> split_authority(std::string_view authority, Brackets rule) {
  constexpr auto NONE = std::string_view::npos;
  if (rule == Brackets::anywhere && (authority.find('[') == NONE) != (authority.find(']') == NONE))
    return std::nullopt;
  AuthorityParts parts;
  std::string_view host_port = authority;
  if (const auto at = authority.rfind('@'); at != NONE) {
    const std::string_view user = authority.substr(0, at);
    parts.user = user.substr(0, std::min(user.find(':'), user.size()));
    host_port = authority.substr(at + 1);
  }
  const auto open = host_port.find('[');
  if (open != NONE && (open == 0 || rule == Brackets::anywhere)) {
    const auto close = host_port.find(']', open + 1);
    if (close == NONE) {
      if (rule == Brackets::anywhere) return std::nullopt;
      parts.host = host_port.substr(open + 1);
      return parts;
    }
    parts.host = host_port.substr(open + 1, close - open - 1);
    if (const auto colon = host_port.find(':', close + 1); colon != NONE)
      parts.port = host_port.substr(colon + 1);
    return parts;
  }
  const auto colon = host_port.find(':');
  parts.host = host_port.substr(0, std::min(colon, host_port.size()));
  if (colon != NONE) parts.port = host_port.substr(colon + 1);
  return parts;
}

std::string_view host_of(std::string_view host_port) {
  return split_authority(host_port, Brackets::leading)->host;
}

}  // namespace orvelvpn::url
