#include "common/text.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

#include "common/text_internal.hpp"

#if ORVELVPN_X86_SIMD
#include <immintrin.h>
#endif

namespace orvelvpn::text {
namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

bool in_range(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// Decodes one code point starting at s[i]; advances i past it. An invalid sequence yields
// U+FFFD and advances past its maximal subpart only (at least one byte).
char32_t decode_one(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  if (in_range(b0, 0xC2, 0xDF)) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (in_range(b0, 0xE0, 0xEF)) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (in_range(b0, 0xF0, 0xF4)) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return REPLACEMENT;
  }
  size_t j = i + 1;
  for (int k = 0; k < need; ++k, ++j) {
    if (j >= s.size()) {
      i = j;
      return REPLACEMENT;
    }
    const auto b = static_cast<unsigned char>(s[j]);
    // Only the second byte has a narrowed range; later ones are plain continuations.
    if (k == 0 ? !in_range(b, lo, hi) : !in_range(b, 0x80, 0xBF)) {
      i = j;
      return REPLACEMENT;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i = j;
  return cp;
}

#if ORVELVPN_X86_SIMD
// The blocks below, thirty-two bytes at a time: where the sixteen-byte blocks go on.
ORVELVPN_TARGET("avx2") size_t valid_blocks_avx2(std::string_view bytes, size_t i) {
  std::uint32_t open = 0;  // the block before ended in a lead byte
  while (i + 32 <= bytes.size()) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes.data() + i));
    const auto high = static_cast<std::uint32_t>(_mm256_movemask_epi8(v));
    if ((high | open) == 0) {
      i += 32;
      continue;
    }
    const auto continuation = static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_and_si256(v, _mm256_set1_epi8(static_cast<char>(0xC0))),
                                               _mm256_set1_epi8(static_cast<char>(0x80)))));
    const __m256i from_c2 =
        _mm256_cmpeq_epi8(_mm256_max_epu8(v, _mm256_set1_epi8(static_cast<char>(0xC2))), v);
    const __m256i to_df = _mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(static_cast<char>(0xDF))), v);
    const auto lead = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(from_c2, to_df)));
    if (continuation != ((lead << 1) | open) || high != (lead | continuation)) {
      return open ? i - 1 : i + static_cast<size_t>(std::countr_zero(high));
    }
    open = lead >> 31;
    i += 32;
  }
  return open ? i - 1 : i;
}
#endif

// The start of the first invalid subpart at or after i, or bytes.size(); bad_end gets the
// end of that subpart. A literal U+FFFD is valid. LEVEL: the widest blocks read at once.
template <simd::Level LEVEL>
size_t find_invalid(std::string_view bytes, size_t i, size_t& bad_end) {
  while (i < bytes.size()) {
    // Most text the program reads is ASCII, with two-byte sequences (Cyrillic among them):
    // sixteen (or thirty-two) bytes at a time, a sequence may run on into the next block. A
    // block with anything else goes byte by byte below, from its first non-ASCII byte.
#if ORVELVPN_X86_SIMD
    if constexpr (LEVEL == simd::Level::Avx2) {
      if (i + 32 <= bytes.size()) i = valid_blocks_avx2(bytes, i);
    }
    if constexpr (LEVEL != simd::Level::Scalar) {
      unsigned open = 0;  // the block before ended in a lead byte
      while (i + 16 <= bytes.size()) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + i));
        const auto high = static_cast<unsigned>(_mm_movemask_epi8(v));
        if ((high | open) == 0) {
          i += 16;
          continue;
        }
        const auto continuation = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0xC0))),
                                             _mm_set1_epi8(static_cast<char>(0x80)))));
        const __m128i from_c2 = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(static_cast<char>(0xC2))), v);
        const __m128i to_df = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(static_cast<char>(0xDF))), v);
        const auto lead = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(from_c2, to_df)));
        if (continuation != (((lead << 1) | open) & 0xFFFFU) || high != (lead | continuation)) {
          i = open ? i - 1 : i + static_cast<size_t>(std::countr_zero(high));
          open = 0;
          break;
        }
        open = lead >> 15;
        i += 16;
      }
      if (open) --i;
    }
#endif
    while (i + 8 <= bytes.size()) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= bytes.size()) break;
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    if (b0 < 0x80) {
      // Within the last eight bytes no block fits: their ASCII is passed over here.
      do {
        ++i;
      } while (i < bytes.size() && i + 8 > bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80);
      continue;
    }
    // Runs of two-byte sequences (Cyrillic among them) without the general decoder.
    auto two_bytes = [&](size_t at) {
      const auto lead = static_cast<unsigned char>(bytes[at]);
      return lead >= 0xC2 && lead <= 0xDF && at + 1 < bytes.size() &&
             (static_cast<unsigned char>(bytes[at + 1]) & 0xC0) == 0x80;
    };
    if (two_bytes(i)) {
      do {
        i += 2;
      } while (i < bytes.size() && two_bytes(i));
      continue;
    }
    size_t next = i;
    const char32_t cp = decode_one(bytes, next);
    if (cp == REPLACEMENT && !(next - i == 3 && bytes.substr(i, 3) == "\xEF\xBF\xBD")) {
      bad_end = next;
      return i;
    }
    i = next;
  }
  return bytes.size();
}

size_t find_invalid(std::string_view bytes, size_t i, size_t& bad_end, simd::Level level) {
  switch (level) {
    case simd::Level::Scalar:
      return find_invalid<simd::Level::Scalar>(bytes, i, bad_end);
    case simd::Level::Avx2:
      return find_invalid<simd::Level::Avx2>(bytes, i, bad_end);
    default:
      return find_invalid<simd::Level::Sse2>(bytes, i, bad_end);
  }
}

size_t find_invalid(std::string_view bytes, size_t i, size_t& bad_end) {
  return find_invalid(bytes, i, bad_end, simd::best());
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x001C:
    case 0x001D:
    case 0x001E:
    case 0x001F:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_view(std::string_view s) {
  // Works on the bytes: subscriptions of megabytes are trimmed, and a detour through code
  // points costs more than the rest of their import.
  size_t begin = 0;
  while (begin < s.size()) {
    size_t next = begin;
    if (!is_white_space(decode_one(s, next))) break;
    begin = next;
  }
  // From the end, code point by code point. An ASCII byte is always one of its own, and so
  // is a valid sequence ending there: a lead byte always starts a fresh decoding step.
  // Anything else needs the forward decoding to find where its code points lie.
  size_t end = s.size();
  while (end > begin) {
    size_t lead = end - 1;
    while (lead > begin && end - lead < 4 && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) --lead;
    size_t next = lead;
    const char32_t c = decode_one(s, next);
    if (next != end || (c == REPLACEMENT && s.substr(lead, next - lead) != "\xEF\xBF\xBD")) {
      size_t i = begin;
      end = begin;
      while (i < s.size()) {
        if (!is_white_space(decode_one(s, i))) end = i;
      }
      break;
    }
    if (!is_white_space(c)) break;
    end = lead;
  }
  return s.substr(begin, end - begin);
}

std::string trim(std::string_view s) { return utf8_lossy(trim_view(s)); }

namespace detail {

bool _is_valid_utf8(std::string_view bytes, simd::Level level) {
  size_t bad_end = 0;
  return find_invalid(bytes, 0, bad_end, level) == bytes.size();
}

}  // namespace detail

bool is_valid_utf8(std::string_view bytes) { return detail::_is_valid_utf8(bytes, simd::best()); }

std::string utf8_lossy(std::string_view bytes) {
  // Valid runs are copied whole; only an invalid subpart is replaced. Valid text, by far
  // the most common, is one copy.
  size_t bad_end = 0;
  size_t bad = find_invalid(bytes, 0, bad_end);
  if (bad == bytes.size()) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  size_t i = 0;
  for (;;) {
    out.append(bytes.substr(i, bad - i));
    if (bad == bytes.size()) return out;
    out += "\xEF\xBF\xBD";
    i = bad_end;
    bad = find_invalid(bytes, i, bad_end);
  }
}

std::string utf8_lossy(std::string&& bytes) {
  if (is_valid_utf8(bytes)) return std::move(bytes);
  return utf8_lossy(std::string_view(bytes));
}

std::u32string to_u32(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) out.push_back(decode_one(utf8, i));
  return out;
}

std::string from_code_point(char32_t c) {
  std::string out;
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = REPLACEMENT;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

std::string from_u32(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) out += from_code_point(c);
  return out;
}

std::string percent_decode(std::string_view s) {
  if (s.find('%') == std::string_view::npos) return utf8_lossy(s);
  // Escaped bytes and literal text are gathered into one byte string; the literal text is
  // valid UTF-8 already, so one lossy pass decodes the escaped runs exactly.
  std::string bytes;
  bytes.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      bytes += s[i];
    }
  }
  return utf8_lossy(bytes);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

bool is_hex_digit(char c) { return hex_value(c) >= 0; }

std::string hex_lower(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    out += DIGITS[b >> 4];
    out += DIGITS[b & 0x0F];
  }
  return out;
}

std::string to_crlf(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 16);
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) out += '\r';
    out += s[i];
  }
  return out;
}

}  // namespace orvelvpn::text
