#include "common/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvelvpn::url {
namespace {

// Each split shown as "scheme|userinfo|host:port|rest"; "-" where there is no authority.
std::string shown(std::string_view text, std::string_view ends = "/?#") {
  const Parts p = split(text, ends);
  if (!p.authority) return std::string(p.scheme) + "|-";
  const Authority& a = *p.authority;
  return std::string(p.scheme) + "|" + std::string(text.substr(a.begin, a.host_begin - a.begin)) + "|" +
         std::string(a.host_port) + "|" + std::string(text.substr(a.end));
}

TEST(Url, SplitsAtTheFirstColonAndTheLastAtOfTheAuthority) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"https://host.test/a?b#c", "https||host.test|/a?b#c"},
      {"http://user:pw@host:8080", "http|user:pw@|host:8080|"},
      {"http://a@b@host/x@y", "http|a@b@|host|/x@y"},  // an "@" in the path is no user part
      {"HTTP://[::1]:80?q", "HTTP||[::1]:80|?q"},
      {"socks5h://u@p.test#f", "socks5h|u@|p.test|#f"},
      {"mailto:someone@host", "mailto|-"},
      {"host:3128", "host|-"},
      {"no colon at all", "|-"},
      {"://host/p", "||host|/p"},  // an empty scheme is still split; is_scheme() tells
      {"http://", "http|||"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(c.in), c.out) << c.in;
  // Other ends: a message cuts the authority at blanks and backslashes too.
  EXPECT_EQ(shown("http://a\\@b c", "/?#\\ "), "http||a|\\@b c");
}

TEST(Url, AuthorityOfTextWithoutScheme) {
  const std::string_view proxy = "user:secret@p.test:8080/x@y";
  const Authority a = authority_at(proxy, 0);
  EXPECT_TRUE(a.has_userinfo());
  EXPECT_EQ(a.host_port, "p.test:8080");
  EXPECT_EQ(proxy.substr(a.end), "/x@y");
  EXPECT_FALSE(authority_at("p.test", 0).has_userinfo());
  EXPECT_EQ(authority_at("abc", 7).host_port, "");  // past the end: empty, no fault
}

TEST(Url, SchemesAndHosts) {
  for (std::string_view s : {"http", "HTTPS", "socks5h", "a+b-c.d"}) EXPECT_TRUE(is_scheme(s)) << s;
  for (std::string_view s : {"", "1http", "my_proxy", "ht tp", "/p?q=http"}) EXPECT_FALSE(is_scheme(s)) << s;

  struct Case {
    std::string_view host_port, host;
  } cases[] = {
      {"host.test:8080", "host.test"},
      {"host.test", "host.test"},
      {"[::1]:443", "::1"},
      {"[::1]", "::1"},
      {"[::1", "::1"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(host_of(c.host_port), c.host) << c.host_port;
}

// Both rules side by side, each split shown as "user|host|port", "error" for a bracket error.
TEST(Url, AuthoritySplitsWithBracketsLeadingOrAnywhere) {
  auto shown = [](std::string_view authority, Brackets rule) {
    const auto p = split_authority(authority, rule);
    return p ? std::string(p->user) + "|" + std::string(p->host) + "|" + std::string(p->port) : "error";
  };
  struct Case {
    std::string_view in, leading, anywhere;
  } cases[] = {
      {"host.test", "|host.test|", "|host.test|"},
      {"id@host.test:8443", "id|host.test|8443", "id|host.test|8443"},
      {"id:pw@a@host:1", "id|host|1", "id|host|1"},  // the user part runs to the last "@"
      {"id@host:1:2", "id|host|1:2", "id|host|1:2"},
      {"id@[::1]:443", "id|::1|443", "id|::1|443"},
      {"[::1]x:443", "|::1|443", "|::1|443"},  // the port after the first ":" past the "]"
      {"id@ab[::1]:443", "id|ab[|:1]:443", "id|::1|443"},
      {"[::1", "|::1|", "error"},
      {"::1]", "||:1]", "error"},
      {"id@]x[", "id|]x[|", "error"},                       // closed nowhere after the "["
      {"u[s]er@host:1", "u[s]er|host|1", "u[s]er|host|1"},  // brackets of the user part only
      {"", "||", "||"},
      {"@", "||", "||"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(c.in, Brackets::leading), c.leading) << c.in;
    EXPECT_EQ(shown(c.in, Brackets::anywhere), c.anywhere) << c.in;
    if (c.in.find('@') == std::string_view::npos) {
      EXPECT_EQ(host_of(c.in), split_authority(c.in, Brackets::leading)->host) << c.in;
    }
  }
}

}  // namespace
}  // namespace orvelvpn::url
