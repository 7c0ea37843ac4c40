/*
 * Pins the results of the text helpers: trimming, repairing and checking UTF-8, line ends, percent
 * decoding, case mapping and code point conversion. Most tests run a table of inputs through one
 * function. The UTF-8 check is also called through its internal form, which takes a SIMD level, so
 * the levels offered by the test support must agree with the expected answer or with the scalar
 * one. Damaged input is written as byte escapes, and the replacement character stands in the
 * results.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>

#include <random>

#include "common/text_internal.hpp"
#include "support/simd_levels.hpp"

namespace orvelvpn::text {
namespace {

TEST(Text, TrimUsesUnicodeWhiteSpaceAndInformationSeparators) {
  // Besides ASCII blanks, the control characters 1C and 1F and the spaces U+00A0, U+3000 and
  // U+202F are cut from the ends.
  EXPECT_EQ(trim(" \t\r\n\x1c\x1f abc \xC2\xA0\xE3\x80\x80\xE2\x80\xAF"), "abc");
  // The literal is split because a hex escape takes in every hex digit that follows, and "a" is
  // one.
  EXPECT_EQ(trim("\xE2\x80\x8B"
                 "a"),
            "\xE2\x80\x8B"
            "a");  // zero-width space is not white space
  EXPECT_EQ(trim("  a b  "), "a b");
  EXPECT_EQ(trim(" \t "), "");
}

TEST(Text, Utf8LossyReplacesEachMaximalInvalidSubpart) {
  // U+FFFD in UTF-8, put in once for each invalid part.
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abc", "abc"},
      {"\xD0\x9F\xD1\x80", "\xD0\x9F\xD1\x80"},
      {"\xC3", R},
      {"\xC3(", R + "("},
      {"\xE2\x82", R},  // a truncated sequence is one subpart
      {"\xE2\x82(", R + "("},
      {"\xF0\x80\x80", R + R + R},  // overlong: every byte alone
      {"\xED\xA0\x80", R + R + R},  // surrogate
      {"\xC0\xAF", R + R},
      {"\xFF", R},
      {R, R},
      {"\xF4\x90\x80\x80", R + R + R + R},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

// The check reads sixteen or thirty-two bytes at a time where the CPU allows: a sequence
// gives the same answer wherever it falls in a block or across two, at every level.
TEST(Text, Utf8CheckIsTheSameAtEveryPlaceAndLevel) {
  const struct {
    std::string piece;
    bool valid;
  } cases[] = {
      {"", true},
      {"\xD0\x96", true},
      {"\xD0\x96\xD0\x96\xD0\x96\xD0\x96\xD0\x96\xD0\x96\xD0\x96\xD0\x96\xD0\x96 \xD0\x96", true},
      {"\xC2\x80\xDF\xBF", true},
      {"\xE2\x82\xAC", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xEF\xBF\xBD", true},
      {"\xC3", false},
      {"\xC3(", false},
      {"\x80", false},
      {"\xD0\x96\x80", false},
      {"\xD0\xD0\x96", false},
      {"\xC0\xAF", false},
      {"\xC1\xBF", false},
      {"\xE2\x82", false},
      {"\xED\xA0\x80", false},
      {"\xF4\x90\x80\x80", false},
      {"\xFF", false},
  };
  for (const auto& c : cases) {
    // The offsets pass the 16 and 32 byte borders: a three-byte sequence at 15 fills bytes 15 to
    // 17 and lies across two blocks. A tail of 0 leaves a cut sequence at the very end.
    for (std::size_t at = 0; at <= 34; ++at) {
      for (std::size_t tail : {0, 1, 15, 16, 17, 40}) {
        const std::string s = std::string(at, 'a') + c.piece + std::string(tail, 'b');
        SCOPED_TRACE(testing::Message() << c.piece << " at " << at << ", " << tail << " after");
        for (simd::Level level : test::simd_levels()) {
          EXPECT_EQ(detail::_is_valid_utf8(s, level), c.valid) << static_cast<int>(level);
        }
        EXPECT_EQ(is_valid_utf8(s), c.valid);
      }
    }
  }
  // Mixed text, now and then damaged.
  std::mt19937 rng(7);
  const std::string pieces[] = {"abc", "\xD0\x96", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", " ", "\x80", "\xC3"};
  for (int round = 0; round < 200; ++round) {
    std::string s;
    // Odd rounds also draw a stray continuation byte and a lone lead byte. Next to each other
    // these can form a valid character, so the expected answer comes from the scalar check.
    const bool damage = round % 2 == 1;
    while (s.size() < 200) s += pieces[rng() % (damage ? 7 : 5)];
    for (simd::Level level : test::simd_levels()) {
      EXPECT_EQ(detail::_is_valid_utf8(s, level), detail::_is_valid_utf8(s, simd::Level::Scalar)) << s;
    }
  }
}

// Only a line feed without a carriage return before it gets one; a lone carriage return stays.
TEST(Text, ToCrlfMakesEveryLineEndOneCrLf) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"a", "a"},
      {"\n", "\r\n"},
      {"a\nb\n", "a\r\nb\r\n"},
      {"a\r\nb", "a\r\nb"},  // already Windows text: no CR CR LF
      {"\n\n", "\r\n\r\n"},
      {"a\r", "a\r"},
      {"\r\r\n", "\r\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_crlf(c.in), c.out) << c.in;
}

// Decoding is done once, so "%252F" gives "%2F". A plus sign and incomplete escapes stay, and
// decoded bytes that are not UTF-8 are replaced.
TEST(Text, PercentDecode) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Frankfurt+1%20fast", "Frankfurt+1 fast"},
      {"%D0%9C%D0%BE%D1%81%D0%BA%D0%B2%D0%B0", "Москва"},
      {"%2f%2F", "//"},
      {"100%", "100%"},
      {"%4", "%4"},
      {"%zz%41", "%zzA"},
      {"%C3(", "\xEF\xBF\xBD("},
      {"%E2%82%AC%E2%82", "€\xEF\xBF\xBD"},
      {"%252F", "%2F"},
      {"Привет%21", "Привет!"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

// A mapping may change the length: "ß" becomes two letters. ascii_lower leaves "Ä" alone.
TEST(Text, FullCaseMapping) {
  EXPECT_EQ(to_lower("ФИНЛЯНДИЯ Node"), "финляндия node");
  EXPECT_EQ(to_upper("Финляндия node"), "ФИНЛЯНДИЯ NODE");
  EXPECT_EQ(to_lower(""), "");
  EXPECT_EQ(to_lower("a\xFF"), "a\xEF\xBF\xBD");
  EXPECT_EQ(ascii_lower("ÄBC"), "Äbc");
  EXPECT_EQ(to_lower("İ"), "i\xCC\x87");
  EXPECT_EQ(to_lower("ΣΑΣ"), "σας");  // final sigma
  EXPECT_EQ(to_upper("straße"), "STRASSE");
}

TEST(Text, CodePointRoundTrip) {
  // One character each of one, two, three and four bytes: ten bytes, four code points.
  const std::string s = "a\xD0\x96\xE2\x82\xAC\xF0\x9F\x98\x80";
  EXPECT_EQ(from_u32(to_u32(s)), s);
  EXPECT_EQ(to_u32(s).size(), 4u);
  EXPECT_EQ(hex_lower("\x01\xAB"), "01ab");
}

}  // namespace
}  // namespace orvelvpn::text
