#include "profile/access.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "build_config.hpp"
#include "common/error.hpp"
#include "common/text.hpp"
#include "profile/access_internal.hpp"
#include "profile/endpoints.hpp"

namespace orvelvpn::profile {
namespace {

std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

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

TEST(AccessCode, WordBoundariesOfAnyScript) {
  struct Case {
    std::string text;
    std::optional<std::string> code;
  };
  const std::vector<Case> cases = {
      {"KW-AB12-CD34", "KW-AB12-CD34"},
      {"kw-ab12-Cd34", "kw-ab12-Cd34"},
      {"код: (KW-AB12-CD34).", "KW-AB12-CD34"},
      {"KW-KW-AB12-CD34", "KW-AB12-CD34"},
      {"xKW-AB12-CD34 KW-ZZZZ-0000", "KW-ZZZZ-0000"},
      {"vless://u@h:1#KW-AB12-CD34", "KW-AB12-CD34"},
      {"1KW-AB12-CD34", std::nullopt},
      {"_KW-AB12-CD34", std::nullopt},
      {"KW-AB12-CD345", std::nullopt},
      {"ЖKW-AB12-CD34", std::nullopt},
      {"KW-AB12-CD34ж", std::nullopt},
      {"KW-AB12-CD34\u0663", std::nullopt},  // an Arabic-Indic digit
      {"KW-AB1-CD34", std::nullopt},
      {"KW-ÄB12-CD34", std::nullopt},
      {"KW_AB12_CD34", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_access_code(c.text), c.code) << c.text;
  }
}

TEST(AccessInput, CodesAndPersonalLinks) {
  struct Case {
    std::string text;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"kw-ab12-cd34", true},
      {"https://svc.example/a/KW-XXXX", true},
      {"HTTPS://svc.example/VPN/Sub/abc", true},
      {"http://svc.example/vpn/cabinet/1", true},
      {"https://svc.example/vpn/u/1", true},
      {"https://svc.example/vpn/v/1", true},
      {"https://svc.ex\r\nample/a/\t1", true},
      {"https://svc.example/subscription", false},
      {"https://svc.example/sub?next=/a/", false},
      {"https://svc.example/sub#/vpn/sub/", false},
      {"https://svc.example/a", false},
      {"ftp://svc.example/a/", false},
      {"vless://u@svc.example/a/?type=ws", false},
      {"svc.example/a/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_looks_like_access_input(c.text), c.expected) << c.text;
  }
  EXPECT_THROW(_looks_like_access_input("https://[::1/a/"), Error);
  EXPECT_THROW(_looks_like_access_input("https://::1]/a/"), Error);
}

TEST(Endpoints, BuiltFromTheServiceSettings) {
  const std::string host = build::SERVICE_HOST;
  EXPECT_EQ(ACCESS_RESOLVE_URLS, (std::vector<std::string>{"https://" + host + "/api/access/resolve",
                                                           "http://" + host + "/api/access/resolve"}));
  EXPECT_EQ(REPORT_ENDPOINTS.back(), std::string("http://") + build::REPORT_IPV4 + "/vpn-report");
  EXPECT_EQ(cabinet_url_for("kw-ab12-cd34"), "https://" + host + "/a/KW-AB12-CD34");
  EXPECT_TRUE(is_service_host(text::ascii_upper(build::SERVICE_WWW_HOST)));
  EXPECT_FALSE(is_service_host("other.example"));
}

}  // namespace
}  // namespace orvelvpn::profile
