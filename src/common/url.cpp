/*
 * Locates the scheme, authority and host of a URL by position, without decoding anything. split
 * passes the text after "//" to authority_at, and does not check the scheme with is_scheme.
 */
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

std::string_view host_of(std::string_view host_port) {
  if (!host_port.empty() && host_port.front() == '[') {
    const auto close = host_port.find(']');
    // "[::1]:443" gives "::1"; with no closing bracket, everything after "[" is taken.
    return host_port.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  }
  return host_port.substr(0, host_port.find(':'));
}

}  // namespace orvelvpn::url
