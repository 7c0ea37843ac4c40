#include "profile/links.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/error.hpp"
#include "common/simd.hpp"
#include "print.hpp"
#include "profile/links_internal.hpp"
#include "support/simd_levels.hpp"

namespace orvelvpn::profile {
namespace {

// Mask and LocalId depend on this exact text: it fits the pattern that gets masked, and the digest
// expected in LocalId was computed from it.
const std::string U = "11111111-2222-3333-4444-555555555555";
const std::string NOT_VLESS = "Поддерживаются только vless:// ссылки";
const std::string NO_SERVER = "В ссылке не найден сервер или UUID";
const std::string BRACKET = "Неверная ссылка: непарная квадратная скобка в адресе сервера";

std::string not_a_number(const std::string& port) {
  return "Неверный порт в ссылке: «" + port + "» не является числом";
}
std::string too_big(const std::string& port) { return "Неверный порт в ссылке: " + port + " больше 65535"; }

// Fields in record order: name, uuid, server, port, security, transport, sni, public_key,
// short_id, ws_path, ws_host, flow.
struct GoodLink {
  const char* what;
  std::string link;
  // Filled by position, and nearly all fields are strings, so inserting or moving a field in the
  // record could shift values between columns without a compile error.
  VlessProfile expected;
};

TEST(ParseVlessLink, Fields) {
  const GoodLink cases[] = {
      {"full wss link, fragment keeps its plus",
       "vless://" + U + "@Example.COM:8443?type=ws&security=tls&sni=sni.example&host=cdn.example&path=%2Fws" +
           "#Frankfurt+1%20fast",
       {"Frankfurt+1 fast", U, "example.com", 8443, "tls", "ws", "sni.example", "", "", "/ws", "cdn.example",
        ""}},
      {"bracketed IPv6, bare address for sni and host",
       "vless://u@[2001:DB8::1]:8443?type=ws&security=tls",
       {"WSS", "u", "2001:db8::1", 8443, "tls", "ws", "2001:db8::1", "", "", "/", "2001:db8::1", ""}},
      {"bracketed IPv6 without port",
       "vless://u@[::1]",
       {"VLESS", "u", "::1", 443, "none", "tcp", "::1", "", "", "/", "::1", ""}},
      {"port 0 gives 443",
       "vless://u@h:0",
       {"VLESS", "u", "h", 443, "none", "tcp", "h", "", "", "/", "h", ""}},
      {"authority ending in colon",
       "vless://u@h:",
       {"VLESS", "u", "h", 443, "none", "tcp", "h", "", "", "/", "h", ""}},
      {"highest port and leading zeros",
       "vless://u@h:065535",
       {"VLESS", "u", "h", 65535, "none", "tcp", "h", "", "", "/", "h", ""}},
      {"highest port of five digits",
       "vless://u@h:65535",
       {"VLESS", "u", "h", 65535, "none", "tcp", "h", "", "", "/", "h", ""}},
      {"port of zeros gives 443",
       "vless://u@h:00000",
       {"VLESS", "u", "h", 443, "none", "tcp", "h", "", "", "/", "h", ""}},
      {"user part colon cuts uuid",
       "vless://user:secret@h:1",
       {"VLESS", "user", "h", 1, "none", "tcp", "h", "", "", "/", "h", ""}},
      {"user part up to the last @, then up to its first colon",
       "vless://a@b:c@h:2",
       {"VLESS", "a@b", "h", 2, "none", "tcp", "h", "", "", "/", "h", ""}},
      {"percent escape in uuid kept, case kept",
       "vless://Ab%2Dcd@h",
       {"VLESS", "Ab%2Dcd", "h", 443, "none", "tcp", "h", "", "", "/", "h", ""}},
      {"empty sni falls back to host value",
       "vless://u@h?sni=&host=cdn.example",
       {"VLESS", "u", "h", 443, "none", "tcp", "cdn.example", "", "", "/", "cdn.example", ""}},
      {"serverName before host",
       "vless://u@h?host=hh&serverName=sn",
       {"VLESS", "u", "h", 443, "none", "tcp", "sn", "", "", "/", "hh", ""}},
      {"upper-case type and security lower-cased",
       "vless://u@h?type=WS&security=TLS",
       {"WSS", "u", "h", 443, "tls", "ws", "h", "", "", "/", "h", ""}},
      {"last of a repeated key; empty counts as not given",
       "vless://u@h?sni=a&sni=b&security=tls&security=&type=",
       {"VLESS", "u", "h", 443, "none", "tcp", "b", "", "", "/", "h", ""}},
      {"keys decoded before they are matched",
       "vless://u@h?s%6Ei=x&ty%70e=ws&securit%79=tls&ho+st=y",
       {"WSS", "u", "h", 443, "tls", "ws", "x", "", "", "/", "h", ""}},
      {"short values at the very end of the link and before it",
       "vless://u@h?host=abcdefghijklmn&sni=abcdefghijklmno",
       {"VLESS", "u", "h", 443, "none", "tcp", "abcdefghijklmno", "", "", "/", "abcdefghijklmn", ""}},
      {"keys match case exactly",
       "vless://u@h?SNI=x&Type=ws",
       {"VLESS", "u", "h", 443, "none", "tcp", "h", "", "", "/", "h", ""}},
      {"double-encoded path",
       "vless://u@h?type=ws&security=tls&path=%252Fws%253Fed%253D2048",
       {"WSS", "u", "h", 443, "tls", "ws", "h", "", "", "/ws?ed=2048", "h", ""}},
      {"reality with empty fragment",
       "vless://u@h?security=reality&pbk=KEY&sid=ab#",
       {"REALITY", "u", "h", 443, "reality", "tcp", "h", "KEY", "ab", "/", "h", ""}},
      {"reality with long key names, pbk first",
       "vless://u@h?security=reality&publicKey=K2&shortId=S2&pbk=&sid=S1",
       {"REALITY", "u", "h", 443, "reality", "tcp", "h", "K2", "S1", "/", "h", ""}},
      {"plus in query is a blank",
       "vless://u@h?host=a+b%2Bc",
       {"VLESS", "u", "h", 443, "none", "tcp", "a b+c", "", "", "/", "a b+c", ""}},
      {"semicolon is no separator",
       "vless://u@h?type=ws;security=tls",
       {"VLESS", "u", "h", 443, "none", "ws;security=tls", "h", "", "", "/", "h", ""}},
      {"path before the query ignored",
       "vless://u@h:5/some/path?type=ws#n",
       {"n", "u", "h", 5, "none", "ws", "h", "", "", "/", "h", ""}},
      {"question mark inside the fragment",
       "vless://u@h#a?type=ws",
       {"a?type=ws", "u", "h", 443, "none", "tcp", "h", "", "", "/", "h", ""}},
      {"tabs and line breaks removed, outer white space trimmed",
       "\u3000 vless://u@h\t:44\r\n3?ty\npe=ws#x\ty\u001f\u00a0",
       {"xy", "u", "h", 443, "none", "ws", "h", "", "", "/", "h", ""}},
      {"a carriage return alone, in the port",
       "vless://u@h:4\r43?type=ws#n",
       {"n", "u", "h", 443, "none", "ws", "h", "", "", "/", "h", ""}},
      {"a line feed alone, in the name",
       "vless://u@h?sni=s#na\nme",
       {"name", "u", "h", 443, "none", "tcp", "s", "", "", "/", "h", ""}},
      {"a tab after an escape in the name",
       "vless://u@h#%41\tb%42",
       {"AbB", "u", "h", 443, "none", "tcp", "h", "", "", "/", "h", ""}},
      {"a tab alone, in a key",
       "vless://u@h?s\tni=s",
       {"VLESS", "u", "h", 443, "none", "tcp", "s", "", "", "/", "h", ""}},
      {"long host and words lower-cased in their middle too",
       "vless://u@abcdefghijKLMNOPqrstuvwxyz.example?security=tl%2FmiddleOFaLONGword&type=grpc",
       {"VLESS", "u", "abcdefghijklmnopqrstuvwxyz.example", 443, "tl/middleofalongword", "grpc",
        "abcdefghijklmnopqrstuvwxyz.example", "", "", "/", "abcdefghijklmnopqrstuvwxyz.example", ""}},
      {"host lower-cased beyond ASCII, not decoded",
       "vless://u@ÄBC.Example%41",
       {"VLESS", "u", "äbc.example%41", 443, "none", "tcp", "äbc.example%41", "", "", "/", "äbc.example%41",
        ""}},
      {"invalid UTF-8 escapes become U+FFFD",
       "vless://u@h?path=%25C3%2528#%FFname%",
       {"\uFFFDname%", "u", "h", 443, "none", "tcp", "h", "", "", "\uFFFD(", "h", ""}},
      {"reality with vision",
       "vless://u@h?security=reality&pbk=K&sid=S&flow=xtls-rprx-vision&type=tcp#r",
       {"r", "u", "h", 443, "reality", "tcp", "h", "K", "S", "/", "h", "xtls-rprx-vision"}},
      {"flow decoded, kept as written",
       "vless://u@h?security=reality&pbk=K&sid=S&flow=xtls%2Drprx+vision",
       {"REALITY", "u", "h", 443, "reality", "tcp", "h", "K", "S", "/", "h", "xtls-rprx vision"}},
      {"flow of a websocket link ignored",
       "vless://u@h?security=tls&type=ws&flow=xtls-rprx-vision",
       {"WSS", "u", "h", 443, "tls", "ws", "h", "", "", "/", "h", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parse_vless_link(c.link), c.expected);
    for (simd::Level level : test::simd_levels()) {
      EXPECT_EQ(detail::_parse_vless_link(c.link, level), c.expected) << "level " << static_cast<int>(level);
    }
  }
}

TEST(ParseVlessLink, Failures) {
  const struct {
    std::string link;
    std::string message;
  } cases[] = {
      {"http://u@h", NOT_VLESS},
      {"VLESS://u@h", NOT_VLESS},
      {"", NOT_VLESS},
      {"x vless://u@h", NOT_VLESS},
      {"vless://u@2001:db8::1", not_a_number("db8::1")},
      {"vless://u@h:65536", too_big("65536")},
      {"vless://u@h:99999", too_big("99999")},
      {"vless://u@h:100000", too_big("100000")},
      {"vless://u@h:+443", not_a_number("+443")},
      {"vless://u@h:99999999999999999999999", too_big("99999999999999999999999")},
      {"vless://u@h:1:2", not_a_number("1:2")},
      {"vless://u@h:44a", not_a_number("44a")},
      {"vless://u@h:-1", not_a_number("-1")},
      {"vless://u@h: 443", not_a_number(" 443")},
      {"vless://u@[::1:443", BRACKET},
      {"vless://u@::1]:443", BRACKET},
      {"vless://u]@[::1", BRACKET},
      {"vless://@h:443", NO_SERVER},
      {"vless://h:443", NO_SERVER},
      {"vless://u@:443", NO_SERVER},
      {"vless://u@[]:443", NO_SERVER},
      {"vless://?type=ws", NO_SERVER},
      {"vless://@h:70000", too_big("70000")},  // the port is read before the uuid is checked
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    for (simd::Level level : test::simd_levels()) {
      try {
        detail::_parse_vless_link(c.link, level);
        ADD_FAILURE() << "parsed, level " << static_cast<int>(level);
      } catch (const Error& e) {
        EXPECT_EQ(e.what(), c.message);
        EXPECT_EQ(e.kind(), "ValueError");
      }
    }
  }
}

TEST(Tunnels, KindSupportAndPriority) {
  const struct {
    std::string security, transport, public_key, short_id, flow;
    std::string kind;
    bool supported;
    int priority;
  } cases[] = {
      {"tls", "ws", "", "", "", "WSS", true, 0},
      {"tls", "tcp", "", "", "", "TLS", false, 2},
      {"reality", "tcp", "K", "S", "", "REALITY", true, 1},
      {"reality", "", "K", "S", "", "REALITY", true, 1},
      {"reality", "ws", "K", "S", "", "REALITY", false, 1},
      {"reality", "tcp", "", "S", "", "REALITY", false, 1},
      {"reality", "tcp", "K", "", "", "REALITY", false, 1},
      {"reality", "tcp", "K", "S", "xtls-rprx-vision", "REALITY", true, 1},
      {"reality", "", "K", "S", "xtls-rprx-vision", "REALITY", true, 1},
      {"reality", "tcp", "K", "S", "xtls-rprx-direct", "REALITY", false, 1},
      {"reality", "tcp", "K", "S", "XTLS-RPRX-VISION", "REALITY", false, 1},
      {"none", "tcp", "", "", "", "NONE", false, 2},
      {"none", "ws", "", "", "", "WSS", false, 2},
      {"", "tcp", "", "", "", "VLESS", false, 2},
      {"TLS", "ws", "", "", "", "WSS", false, 2},  // a loaded record is compared exactly
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.security + "/" + c.transport + "/" + c.public_key + "/" + c.short_id + "/" + c.flow);
    VlessProfile p{"n", "u", "h", 443, c.security, c.transport, "", c.public_key, c.short_id, "", "", c.flow};
    EXPECT_EQ(p.kind(), c.kind);
    EXPECT_EQ(detail::_is_supported_profile(p), c.supported);
    EXPECT_EQ(detail::_profile_priority(p), c.priority);
  }
  // Parsed links end up in the same places.
  EXPECT_FALSE(detail::_is_supported_profile(parse_vless_link("vless://u@h?security=reality&pbk=K")));
  EXPECT_FALSE(detail::_is_supported_profile(parse_vless_link("vless://u@h?security=reality&sid=S")));
  EXPECT_EQ(parse_vless_link("vless://u@h?security=none").kind(), "NONE");
  EXPECT_TRUE(detail::_is_supported_profile(parse_vless_link("vless://u@h?type=WS&security=TLS")));
  const std::string reality = "vless://u@h?security=reality&pbk=K&sid=S";
  EXPECT_TRUE(detail::_is_supported_profile(parse_vless_link(reality + "&flow=xtls-rprx-vision")));
  EXPECT_TRUE(detail::_is_supported_profile(parse_vless_link(reality + "&flow=")));
  EXPECT_FALSE(detail::_is_supported_profile(parse_vless_link(reality + "&flow=xtls-rprx-vision-udp443")));
  EXPECT_TRUE(detail::_is_supported_profile(
      parse_vless_link("vless://u@h?type=ws&security=tls&flow=xtls-rprx-direct")));
}

// A list long enough to be parsed in parts must give what one pass over it gives.
TEST(Tunnels, LongListKeepsTheOrderAndTheFirstFailure) {
  // Queries that decide the kind in every way the rules allow: case, escapes, repeated and
  // empty keys, the alternative key names, non-ASCII values.
  const std::vector<std::string> queries = {
      "security=reality&pbk=K&sid=S",
      "security=tls&type=ws",
      "security=tls&type=grpc",
      "type=ws&security=tls&path=%2F",
      "security=TLS&type=Ws",
      "security=%74ls&type=w%73",
      "security=reality&type=TCP&publicKey=K&shortId=S",
      "security=reality&type=&pbk=K&sid=S",
      "security=reality&pbk=K",
      "security=reality&pbk=&publicKey=K&sid=S&type=ws",
      "security=tls&security=none&type=ws",
      "security=&type=ws",
      "security=t+ls&type=ws",
      "security=tl\u017F&type=ws",
      "security=REALİTY&pbk=K&sid=S",
      "security=reality&pbk=K&sid=S&flow=xtls-rprx-vision",
      "security=reality&pbk=K&sid=S&flow=xtls-rprx-vision&flow=other",
      "security=reality&pbk=K&sid=S&flow=other&flow=",
      "security=reality&pbk=K&sid=S&flow=xtls%2drprx%2dvision",
      "security=tls&type=ws&flow=other",
      "",
  };
  std::vector<std::string> texts;
  for (int i = 0; i < 5000; ++i) {
    const std::string n = std::to_string(i);
    texts.push_back("vless://" + n + "@h" + n + ":8443?" + queries[i % queries.size()] + "#" + n);
    // Now and then a tab, which goes before the link is read, and a Cyrillic name.
    if (i % 97 == 0) texts.back().insert(texts.back().size() / 2, "\t");
    if (i % 89 == 0) texts.back() += " Москва%20" + n;
  }
  std::vector<std::string_view> links(texts.begin(), texts.end());
  std::vector<VlessProfile> expected;
  for (const auto& link : links) {
    VlessProfile p = parse_vless_link(link);
    if (detail::_is_supported_profile(p)) expected.push_back(std::move(p));
  }
  std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
    return detail::_profile_priority(a) < detail::_profile_priority(b);
  });
  // Every level of vector scans, told that the text is valid UTF-8 or not.
  for (simd::Level level : test::simd_levels()) {
    for (bool valid_utf8 : {false, true}) {
      EXPECT_EQ(detail::_supported_tunnels(links, 1, valid_utf8, level), expected)
          << "level " << static_cast<int>(level) << (valid_utf8 ? ", valid" : "");
    }
  }
  // One thread, several, and as many as this machine allows.
  for (std::size_t threads : {1, 3, 8, 0}) {
    SCOPED_TRACE(threads);
    EXPECT_EQ(detail::_supported_tunnels(links, threads), expected);

    auto failure = [&](const std::vector<std::string_view>& list) {
      try {
        detail::_supported_tunnels(list, threads);
      } catch (const Error& e) {
        EXPECT_EQ(e.kind(), "ValueError");
        return std::string(e.what());
      }
      return std::string("parsed");
    };
    std::vector<std::string_view> bad = links;
    bad[4700] = "vless://u@h:70000";
    EXPECT_EQ(failure(bad), too_big("70000"));
    bad[300] = "vless://u@[::1";
    EXPECT_EQ(failure(bad), BRACKET);
  }
}

TEST(Tunnels, Label) {
  auto of = [](std::initializer_list<std::pair<const char*, const char*>> kinds) {
    StoredProfile s;
    for (auto [security, transport] : kinds)
      s.profiles.push_back({"n", "u", "h", 443, security, transport, "", "", "", "", "", ""});
    return s.label();
  };
  EXPECT_EQ(of({{"tls", "ws"}, {"reality", "tcp"}, {"tls", "ws"}}), "WSS / REALITY");
  EXPECT_EQ(of({{"reality", "tcp"}, {"tls", "ws"}}), "REALITY / WSS");
  EXPECT_EQ(of({{"tls", "ws"}}), "WSS");
  EXPECT_EQ(of({}), "");
}

TEST(Links, Extract) {
  const struct {
    std::string text;
    std::vector<std::string> links;
  } cases[] = {
      {"", {}},
      {"vless://a\r\n\r\n  vless://b \n http://c\nxvless://d\rvless://e\r\n",
       {"vless://a", "vless://b", "vless://e"}},
      {"vless://a vless://b\tvless://c", {"vless://a vless://b\tvless://c"}},
      {"\u2028vless://a\u00a0\n\u001cvless://b", {"vless://a", "vless://b"}},
      {"VLESS://a\nvless:/b", {}},
      // Raw bytes: an invalid one is not white space, and stays for the parser to replace.
      {"\xFF vless://a\n vless://b\xFF \n", {"vless://b\xFF"}},
      // Every line end, CR alone included, and runs of them.
      {"vless://a\rvless://b\r\r\rvless://c\r", {"vless://a", "vless://b", "vless://c"}},
      {"\r\nvless://a\r\n\r\nvless://b", {"vless://a", "vless://b"}},
      {"vless://a\n\rvless://b\n", {"vless://a", "vless://b"}},
      // White space above U+007F before a link, in each of its forms.
      {"\u0085vless://a\n\u1680vless://b\n\u2000\u200Avless://c\n\u2029\u202Fvless://d\n"
       "\u205F\u3000vless://e",
       {"vless://a", "vless://b", "vless://c", "vless://d", "vless://e"}},
      // Neither U+200B (no white space) nor bytes that only resemble white space are.
      {"\u200Bvless://a\n\xA0vless://b\n\xE2\x80vless://c\n\xC2\xC2\xA0vless://d\n\xE3\x80\x80vless://e",
       {"vless://e"}},
      // The scheme later on a line, or twice on one, starts no other link.
      {"x vless://a\n\tvless://b vless://c\nvless:/vless://d", {"vless://b vless://c"}},
      {"vless://", {"vless://"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto links = detail::_extract_vless_links(c.text);
    EXPECT_EQ(std::vector<std::string>(links.begin(), links.end()), c.links);
  }
  // Line ends wherever they fall in the blocks the scans read, at every level.
  for (std::size_t length = 0; length <= 80; ++length) {
    for (const char* eol : {"\n", "\r", "\r\n"}) {
      const std::string first = "vless://" + std::string(length, 'x');
      const std::string text = first + eol + "vless://y" + eol + " " + first;
      SCOPED_TRACE(text);
      for (simd::Level level : test::simd_levels()) {
        const auto links = detail::_extract_vless_links(text, 1, level);
        EXPECT_EQ(std::vector<std::string>(links.begin(), links.end()),
                  (std::vector<std::string>{first, "vless://y", first}));
      }
    }
  }
}

// The query is cut at each &, empty pieces are dropped, and a piece is cut at its first =, so
// "a=b=c" gives b=c. A broken escape such as %zz or %4 stays as it is. An empty value is kept
// here; it is the link parser that treats it as not given.
TEST(Links, ParseQuery) {
  const struct {
    std::string query;
    detail::QueryMap expected;
  } cases[] = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a=1&&a=2&", {{"a", "2"}}},
      {"k", {{"k", ""}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"=v", {{"", "v"}}},
      {"a+b=c+d%20e%2B", {{"a b", "c d e+"}}},
      {"a=%zz%4&b=%e2%82%AC", {{"a", "%zz%4"}, {"b", "€"}}},
      {"x=1;y=2", {{"x", "1;y=2"}}},
      {"A=1&a=2", {{"A", "1"}, {"a", "2"}}},
      {"v=%20x%20", {{"v", " x "}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(detail::_parse_qs(c.query), c.expected);
  }
  // More pieces than a link usually has; the last "k0" still wins.
  std::string query;
  detail::QueryMap expected;
  for (int i = 0; i < 40; ++i) {
    query += "k" + std::to_string(i) + "=" + std::to_string(i) + "&";
    expected["k" + std::to_string(i)] = std::to_string(i);
  }
  // The loop left a trailing &, so this becomes a piece of its own and replaces the 0 stored for
  // k0.
  query += "k0=last";
  expected["k0"] = "last";
  EXPECT_EQ(detail::_parse_qs(query), expected);
  const std::string link = "vless://u@h?" + query + "&security=reality&sid=S&pbk=K";
  EXPECT_TRUE(detail::_is_supported_profile(parse_vless_link(link)));
}

// A match is eight hex digits of either case, a hyphen and 27 characters that are hex digits or
// hyphens, in whatever grouping. In the row starting with x, this first fits at 89abcdef before
// the first hyphen, with 16 + 1 + 10 = 27 characters after it, so x01234567 stays in front. With
// 26 characters after the hyphen, or seven digits before it, the text is left alone.
TEST(Links, Mask) {
  // Replaces the hyphen and the 27 characters after it, 28 in all, so masking keeps the length of
  // the text.
  const std::string M = "-****-****-****-************";
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"", ""},
      {"no id here 12345678-abc", "no id here 12345678-abc"},
      {"vless://" + U + "@h and ABCDEF01-abcd-ABCD-abcd-0123456789AB#x",
       "vless://11111111" + M + "@h and ABCDEF01" + M + "#x"},
      {U + U, "11111111" + M + "11111111" + M},
      {"x0123456789abcdef-0123456789abcdef-0123456789", "x0123456789abcdef" + M},
      {"abcdefab" + std::string(28, '-'), "abcdefab" + M},
      {"abcdefab-" + std::string(26, 'a'), "abcdefab-" + std::string(26, 'a')},
      {"abcdefa-" + std::string(28, 'a'), "abcdefa-" + std::string(28, 'a')},
      {"ключ " + U + "!", "ключ 11111111" + M + "!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(mask_link(c.text), c.expected);
  }
}

TEST(Links, LocalId) {
  auto tunnels = [](std::initializer_list<const char*> uuids) {
    std::vector<VlessProfile> list;
    for (const char* uuid : uuids) list.push_back({"n", uuid, "h", 443, "tls", "ws", "", "", "", "", "", ""});
    return list;
  };
  // printf '11111111-2222-3333-4444-555555555555\nабв\n11111111-2222-3333-4444-555555555555' | sha256sum
  EXPECT_EQ(detail::_local_id_for(tunnels({U.c_str(), "абв", U.c_str()})), "1816209c");
  // printf 'solo' | sha256sum
  EXPECT_EQ(detail::_local_id_for(tunnels({"solo"})), "5364f2f2");
}

// The id read while the links are parsed is the id of the list they give, whichever kinds
// it holds and on any number of threads.
TEST(Links, LocalIdWhileParsing) {
  const std::string wss = "vless://" + U + "@w?security=tls&type=ws";
  const std::string reality = "vless://абв@r?security=reality&pbk=K&sid=S";
  const std::string dropped = "vless://solo@d";
  // Uuids that fill the digest's buffer many times over, and one longer than it.
  const std::string long_uuid = "vless://" + std::string(10'000, 'u') + "@w?security=tls&type=ws";
  const std::vector<std::string_view> many(1'000, wss);
  std::vector<std::string_view> with_long = many;
  with_long.insert(with_long.begin() + 500, long_uuid);
  const std::vector<std::vector<std::string_view>> lists = {
      {},   {dropped}, {wss},       {reality},       {reality, wss, dropped, reality, wss},
      many, with_long, {long_uuid}, {long_uuid, wss}};
  for (const auto& links : lists) {
    for (std::size_t threads : {1, 4}) {
      const detail::UsableTunnels usable = detail::_usable_tunnels(links, threads);
      EXPECT_EQ(usable.tunnels, detail::_supported_tunnels(links, threads));
      EXPECT_EQ(usable.local_id, detail::_local_id_for(usable.tunnels)) << links.size() << " links";
    }
  }
}

}  // namespace
}  // namespace orvelvpn::profile
