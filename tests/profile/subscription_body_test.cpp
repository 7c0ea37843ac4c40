#include "profile/subscription_body.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/base64.hpp"

namespace orvelvpn::profile {
namespace {

using test::base64;

std::string without_padding(std::string s) {
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

std::string in_lines(const std::string& s, std::size_t width, const std::string& eol) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += width) out += s.substr(i, width) + eol;
  return out;
}

const std::string LINKS =
    "vless://11111111-2222-3333-4444-555555555555@a.example:443?security=tls&type=ws&path=%2Fws#A\n"
    "vless://11111111-2222-3333-4444-666666666666@b.example:8443?security=reality&pbk=K&sid=ab#B";

TEST(DecodeSubscription, LenientBase64Rules) {
  struct Case {
    const char* what;
    std::string body;
    std::string expected;
  };
  const std::string b64 = base64(LINKS);                // ends in "=="
  const std::string b64_padded = base64(LINKS + "\n");  // ends in one "="
  const std::vector<Case> cases = {
      {"standard", b64, LINKS},
      {"two = of padding dropped", without_padding(b64), LINKS},
      {"one = of padding dropped", without_padding(b64_padded), LINKS + "\n"},
      {"76-column lines with CR LF", in_lines(b64_padded, 76, "\r\n"), LINKS + "\n"},
      {"blanks and line breaks around", "  \r\n\t" + b64 + " \n\n ", LINKS},
      {"non-ASCII white space inside", b64.substr(0, 10) + "\u00a0\u2028" + b64.substr(10), LINKS},
      {"URL-safe characters are skipped", "Q-U_JD", "ABC"},
      {"= after three data characters ends decoding", "QUI=QUJD", "AB"},
      {"second = after two data characters ends decoding", "QQ=-=QUJD", "A"},
      {"other = are skipped", "=Q=UJD", "ABC"},
      {"one data character left over: plain text", "QUJDQ", "QUJDQ"},
      {"three left over without room for padding: plain text", "QUI-", "QUI-"},
      {"not base64 but decodable gives the decoded bytes", "hello world", "\ufffd\ufffde\ufffd\n+\ufffd"},
      {"empty", " \r\n ", ""},
      {"non-ASCII text is plain", "  vless://u@h:1#Москва\n", "vless://u@h:1#Москва"},
      {"invalid UTF-8 makes it plain text", b64 + "\xff", b64 + "\ufffd"},
      {"a byte-order mark keeps base64 as plain text", "\xEF\xBB\xBF" + b64, "\ufeff" + b64},
      {"a plain link whose query's = ends the decoding", "vless://u@h:1?a=b", "vless://u@h:1?a=b"},
      {"plain ASCII links with query strings stay plain", "\n" + LINKS + "\r\n", LINKS},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_decode_subscription_body(c.body), c.expected) << c.what;
  }
}

// Bodies large enough to be decoded in parts follow the same rules, wherever in the body
// the characters that stop the fast path lie.
TEST(DecodeSubscription, LargeBodiesFollowTheSameRules) {
  std::string x;
  while (x.size() < 900'000) x += LINKS + "#Город\n";
  while (x.size() % 3 != 0) x += '\n';  // no padding: a character after it is left over
  const std::string b64 = base64(x);
  std::string skipped = b64;
  skipped.insert(skipped.size() * 7 / 10 + 1, "-");             // inside a group, in a later part
  const std::string a = x.substr(0, x.size() / 2 / 3 * 3 + 1);  // its base64 ends in "=="
  const struct {
    const char* what;
    std::string body;
    std::string expected;
  } cases[] = {
      {"standard", b64, x},
      {"76-column lines", in_lines(b64, 76, "\r\n"), x},
      {"a skipped character late in the body", skipped, x},
      {"padding in the middle ends decoding", base64(a) + b64, a},
      {"a trailing character left over: plain text", b64 + "Q", b64 + "Q"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(_decode_subscription_body(c.body) == c.expected) << c.what;
  }
}

}  // namespace
}  // namespace orvelvpn::profile
