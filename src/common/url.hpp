#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

// Splitting a URL's text into its parts, for messages and checks that must not depend on
// a full parser: nothing is decoded or validated, and text that is no URL still splits.
namespace orvelvpn::url {

// [userinfo "@"] host [":" port], as offsets into the URL's text.
struct Authority {
  std::size_t begin = 0;       // its first byte
  std::size_t end = 0;         // one past its last: the path, query or fragment starts here
  std::size_t host_begin = 0;  // past "userinfo@"; `begin` when there is none
  std::string_view host_port;  // from host_begin to end

  bool has_userinfo() const { return host_begin != begin; }
};

// The authority starting at `begin`: it ends at the first of `ends`, its user part at the
// last "@" before that.
Authority authority_at(std::string_view url, std::size_t begin, std::string_view ends = "/?#");

// scheme ":" ["//" authority] rest. The scheme is all before the first ":" (empty without
// one) and is not checked; there is an authority when "//" follows that ":".
struct Parts {
  std::string_view scheme;
  std::optional<Authority> authority;
};
Parts split(std::string_view url, std::string_view authority_ends = "/?#");

// Whether the text is a well-formed scheme: a letter, then letters, digits, "+", "-", ".".
bool is_scheme(std::string_view s);

// An authority's text split: [user [":" password] "@"] host [":" port]. The user part runs
// to the last "@"; user is that part up to its first ":".
struct AuthorityParts {
  std::string_view user;
  std::string_view host;  // without brackets
  std::string_view port;  // after the host's ":"; empty without one
};

// Where a bracketed address ("[::1]") may stand in the host part.
enum class Brackets {
  // Only at its start, as URLs write it; an unclosed one runs to the end.
  leading,
  // Wherever its first "[" stands, as subscription links are read: the address runs to the
  // next "]", the port follows the first ":" after that. A "[" or "]" without its pair in the
  // authority, or a "[" of the host part closed nowhere after it, is an error.
  anywhere,
};

// The one splitter of host parts; nullopt for a bracket error (Brackets::anywhere only).
std::optional<AuthorityParts> split_authority(std::string_view authority, Brackets rule);

// The host of "host[:port]" or "[address][:port]", without brackets and port.
std::string_view host_of(std::string_view host_port);

}  // namespace orvelvpn::url
