/*
 * Checks how a subscription body becomes text, and that text the tunnels and their id. The first
 * table spells out the lenient base64 rules; the second test takes the scalar decoder as its
 * yardstick for the vector levels and so relies on them. Large bodies repeat the rules on several
 * thread counts. The last test runs decoding, link extraction and tunnel selection in that order,
 * against a list built one link at a time.
 */
#include "profile/subscription_body.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "common/simd.hpp"
#include "common/text.hpp"
#include "profile/links.hpp"
#include "profile/links_internal.hpp"
#include "support/base64.hpp"
#include "support/local_server.hpp"
#include "support/simd_levels.hpp"

namespace orvelvpn::profile {
namespace {

using test::base64;

std::string without_padding(std::string s) {
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// The last piece gets an eol too, even a short one: "abcde" in width 2 gives ab, cd and e, with
// three line ends. An empty string stays empty. The width must not be 0, or the loop never
// advances.
std::string in_lines(const std::string& s, std::size_t width, const std::string& eol) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += width) out += s.substr(i, width) + eol;
  return out;
}

// 184 bytes, one more than a multiple of three, so the base64 ends in two =; with a line feed
// added it is 185 bytes and ends in one. A change of length here shifts the padding cases below.
const std::string BODY_LINKS =
    "vless://11111111-2222-3333-4444-555555555555@a.example:443?security=tls&type=ws&path=%2Fws#A\n"
    "vless://11111111-2222-3333-4444-666666666666@b.example:8443?security=reality&pbk=K&sid=ab#B";

TEST(DecodeSubscription, LenientBase64Rules) {
  struct Case {
    const char* what;
    std::string body;
    std::string expected;
  };
  const std::string b64 = base64(BODY_LINKS);                // ends in "=="
  const std::string b64_padded = base64(BODY_LINKS + "\n");  // ends in one "="
  // What a = means depends on its place in a group of four data characters. In QUI=QUJD it follows
  // three and ends the decoding at AB; in =Q=UJD it follows none and then one, so it is passed
  // over and QUJD gives ABC. The fifth character of QUJDQ is too little for a byte, so the body
  // comes back as text. The ten letters of hello world give the bytes 85 E9 65 A3 0A 2B 95, four
  // of them invalid UTF-8.
  const std::vector<Case> cases = {
      {"standard", b64, BODY_LINKS},
      {"two = of padding dropped", without_padding(b64), BODY_LINKS},
      {"one = of padding dropped", without_padding(b64_padded), BODY_LINKS + "\n"},
      {"76-column lines with CR LF", in_lines(b64_padded, 76, "\r\n"), BODY_LINKS + "\n"},
      {"blanks and line breaks around", "  \r\n\t" + b64 + " \n\n ", BODY_LINKS},
      {"non-ASCII white space inside", b64.substr(0, 10) + "\u00a0\u2028" + b64.substr(10), BODY_LINKS},
      {"non-ASCII white space needs no padding", "dmxlc3M6\u00a0Ly91QGgxMg", "vless://u@h12"},
      {"... between groups and inside one", "dmxl\u3000c3M6Ly91\u2028QGgxMg", "vless://u@h12"},
      {"U+200B is no white space: plain text", "dmxlc3M6\u200bLy91QGgxMg", "dmxlc3M6\u200bLy91QGgxMg"},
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
      {"plain ASCII links with query strings stay plain", "\n" + BODY_LINKS + "\r\n", BODY_LINKS},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_decode_subscription_body(c.body), c.expected) << c.what;
    for (simd::Level level : test::simd_levels()) {
      EXPECT_EQ(detail::_decode_subscription_body(c.body, 1, nullptr, level), c.expected)
          << c.what << ", level " << static_cast<int>(level);
    }
  }
}

// The vector decoders read sixteen or thirty-two characters at a time: whatever stops a
// block, wherever it falls, they give what the scalar twin gives.
TEST(DecodeSubscription, VectorPathsAgreeWithTheScalarTwin) {
  // The seed is fixed and the standard defines what mt19937 produces, so a failing body comes back
  // on the next run.
  std::mt19937 rng(11);
  std::string data;
  for (int i = 0; i < 300; ++i) data += static_cast<char>(rng() % 256);
  const std::string b64 = base64(data);
  std::vector<std::string> bodies;
  // Positions 0 to 100 move a stop across three blocks of 32 characters and into a fourth, so it
  // meets the start, middle and end of a block and the seam between two.
  for (const char* stop : {"-", "=", "\n", "\u00a0", "==", "\r\n "}) {
    for (std::size_t at = 0; at <= 100; ++at) bodies.push_back(std::string(b64).insert(at, stop));
  }
  for (std::size_t width = 1; width <= 80; ++width) {
    for (const char* eol : {"\n", "\r\n", "\u3000"}) bodies.push_back(in_lines(b64, width, eol));
  }
  // 134 characters: 33 whole groups and two data characters, which hold one last byte and come
  // without their padding.
  bodies.push_back(b64.substr(0, 4 * 33 + 2));
  // Bodies that are not clean, gathered a block at a time: plain links, and a mix of the
  // alphabet, skipped characters, white space of every kind and the odd "=".
  bodies.push_back(test::repeat_text(BODY_LINKS + "\n", 2000));
  const std::string pieces[] = {"QUJD", "x",    "-",      ":",      "_", " ",   "\t",
                                "\x1c", "\x1f", "\u3000", "\u00a0", "=", "\r\n"};
  // Rounds divisible by three draw from the first 12 pieces and so lack the thirteenth, the CR LF
  // pair. The minimum length grows by one a round, from 200 to 499, which varies what is left
  // after the last full block.
  for (int round = 0; round < 300; ++round) {
    std::string body;
    while (body.size() < 200 + static_cast<std::size_t>(round))
      body += pieces[rng() % (round % 3 == 0 ? 12 : 13)];
    bodies.push_back(body);
  }
  for (const auto& body : bodies) {
    const std::string expected = detail::_decode_subscription_body(body, 1, nullptr, simd::Level::Scalar);
    for (simd::Level level : test::simd_levels()) {
      EXPECT_EQ(detail::_decode_subscription_body(body, 1, nullptr, level), expected)
          << body << ", level " << static_cast<int>(level);
    }
  }
  // The loop above only shows that the levels agree; this ties the scalar result to the known
  // bytes, so a mistake shared by them would show.
  EXPECT_EQ(detail::_decode_subscription_body(in_lines(b64, 76, "\n"), 1, nullptr, simd::Level::Scalar),
            text::utf8_lossy(data));
}

// Bodies large enough to be decoded in parts follow the same rules on any number of threads,
// whatever their layout and wherever in the body the characters that stop the fast path lie.
TEST(DecodeSubscription, LargeBodiesFollowTheSameRules) {
  std::string x;
  while (x.size() < 900'000) x += BODY_LINKS + "#Город\n";
  while (x.size() % 3 != 0) x += '\n';  // no padding: a character after it is left over
  const std::string b64 = base64(x);
  auto late = [&](std::string body, const std::string& what) {
    return body.insert(body.size() * 7 / 10 + 1, what);
  };
  // The last piece is followed by the insertion as well. Steps of 7 and 6 are no multiples of 4,
  // so insertions also fall inside groups, while a step of 4 keeps them between groups, where a =
  // is skipped instead of ending the decoding.
  auto every = [](const std::string& body, std::size_t step, const std::string& what) {
    std::string out;
    for (std::size_t i = 0; i < body.size(); i += step) out += body.substr(i, step) + what;
    return out;
  };
  // Dividing by three and multiplying again rounds down to a multiple, and the extra byte forces
  // two =: a size of 900,003 gives 450,001.
  const std::string a = x.substr(0, x.size() / 2 / 3 * 3 + 1);  // its base64 ends in "=="
  const struct {
    const char* what;
    std::string body;
    std::string expected;
  } cases[] = {
      {"standard", b64, x},
      {"76-column lines with LF", in_lines(b64, 76, "\n"), x},
      {"76-column lines with CR LF", in_lines(b64, 76, "\r\n"), x},
      {"64-column lines with CR", in_lines(b64, 64, "\r"), x},
      {"lines of 75: groups across the breaks", in_lines(b64, 75, "\n"), x},
      {"a skipped character late in the body", late(b64, "-"), x},
      {"non-ASCII white space late in the body", late(in_lines(b64, 76, "\n"), "\u3000"), x},
      {"a skipped character every seven", every(b64, 7, "-"), x},
      {"a skipped character and a skipped = after every group", every(b64, 4, ":="), x},
      {"white space inside every group", every(b64, 6, "\u00a0"), x},
      {"a Cyrillic letter late in the body: plain text", late(b64, "ж"), late(b64, "ж")},
      {"padding in the middle ends decoding", base64(a) + b64, a},
      {"invalid UTF-8 late in the decoded text", base64(late(x, "\xE2\x80")),
       text::utf8_lossy(late(x, "\xE2\x80"))},
      {"a trailing character left over: plain text", b64 + "Q", b64 + "Q"},
  };
  for (const auto& c : cases) {
    // Compared inside EXPECT_TRUE, so a failure prints the case and the thread count and not two
    // texts of about a megabyte.
    for (std::size_t threads : {1, 2, 4, 0}) {
      EXPECT_TRUE(_decode_subscription_body(c.body, threads) == c.expected)
          << c.what << ", threads " << threads;
    }
    EXPECT_TRUE(detail::_decode_subscription_body(c.body, 1, nullptr, simd::Level::Scalar) == c.expected)
        << c.what << ", scalar";
  }
}

// The whole way from a body to the tunnels and their id gives the same on one thread as on
// several, for every line end and layout a subscription comes in.
TEST(ImportSteps, OneThreadAndSeveralAgreeOnEveryLayout) {
  // Three kinds of link in turn: ws over TLS, reality, and grpc over TLS. Adding 10000 keeps the
  // number at five digits, so link 7 gets an id that starts with 111110007, and no two links share
  // one.
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i) {
    const std::string n = std::to_string(i);
    const std::string uuid = "1111" + std::to_string(10000 + i) + "-2222-3333-4444-555555555555";
    switch (i % 3) {
      case 0:
        texts.push_back("vless://" + uuid + "@w" + n + ".example?security=tls&type=ws&path=%2F" + n +
                        "#Берлин " + n);
        break;
      case 1:
        texts.push_back("vless://" + uuid + "@r" + n + ".example?security=reality&pbk=K" + n + "&sid=ab#" +
                        n);
        break;
      default:
        texts.push_back("vless://" + uuid + "@g" + n + ".example?security=tls&type=grpc");
    }
  }
  std::vector<VlessProfile> expected;
  for (const auto& link : texts) {
    VlessProfile p = parse_vless_link(link);
    if (detail::_is_supported_profile(p)) expected.push_back(std::move(p));
  }
  // Must be stable: tunnels of equal priority keep the order of their links, and the vectors are
  // compared element by element.
  std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
    return detail::_profile_priority(a) < detail::_profile_priority(b);
  });
  auto joined = [&](const std::string& eol) {
    std::string out;
    for (const auto& link : texts) out += link + eol;
    return out;
  };
  // In the wrapped base64 rows two layers of line ends meet: those around the encoded text, which
  // vanish in decoding, and those inside it, which separate the links afterwards.
  const struct {
    const char* what;
    std::string body;
  } bodies[] = {
      {"plain, LF", joined("\n")},
      {"plain, CR LF", joined("\r\n")},
      {"plain, CR only", joined("\r")},
      {"base64 in 76-column lines (LF) of CR-only text", in_lines(base64(joined("\r")), 76, "\n")},
      {"base64 in 76-column lines (CR LF) of CR LF text", in_lines(base64(joined("\r\n")), 76, "\r\n")},
      {"base64 in one line", base64(joined("\n"))},
  };
  for (const auto& b : bodies) {
    SCOPED_TRACE(b.what);
    for (std::size_t threads : {1, 4}) {
      const std::string text = _decode_subscription_body(b.body, threads);
      const std::vector<VlessProfile> tunnels =
          detail::_supported_tunnels(detail::_extract_vless_links(text, threads), threads);
      EXPECT_TRUE(tunnels == expected) << "threads " << threads;
      EXPECT_EQ(detail::_local_id_for(tunnels), detail::_local_id_for(expected));
      const detail::UsableTunnels usable =
          detail::_usable_tunnels(detail::_extract_vless_links(text, threads), threads);
      EXPECT_TRUE(usable.tunnels == expected) << "threads " << threads;
      EXPECT_EQ(usable.local_id, detail::_local_id_for(expected)) << "threads " << threads;
    }
  }
}

}  // namespace
}  // namespace orvelvpn::profile
