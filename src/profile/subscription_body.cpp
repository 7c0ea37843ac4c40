#include "profile/subscription_body.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#if ORVELVPN_X86_SIMD
#include <immintrin.h>
#endif

#include "common/parallel.hpp"
#include "common/simd.hpp"
#include "common/text.hpp"
#include "common/text_internal.hpp"
#include "profile/links_internal.hpp"

namespace orvelvpn::profile {

namespace {

// How the decoding pass treats each byte of an ASCII text: the six-bit value of a
// character of the standard alphabet, "=", white space (not part of the text it decodes),
// or any other character, which is skipped.
constexpr std::uint8_t EQUALS = 64;
constexpr std::uint8_t WHITE_SPACE = 65;
constexpr std::uint8_t SKIPPED = 66;

const std::array<std::uint8_t, 256>& base64_classes() {
  static const std::array<std::uint8_t, 256> table = [] {
    std::array<std::uint8_t, 256> t{};
    t.fill(SKIPPED);
    for (char32_t c = 0; c < 128; ++c) {
      if (text::is_white_space(c)) t[c] = WHITE_SPACE;
    }
    // The pass meets a non-ASCII byte only inside white space: anything else made the body
    // plain text before it.
    for (std::size_t b = 0x80; b < 256; ++b) t[b] = WHITE_SPACE;
    for (int i = 0; i < 26; ++i) {
      t['A' + i] = static_cast<std::uint8_t>(i);
      t['a' + i] = static_cast<std::uint8_t>(26 + i);
    }
    for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<std::uint8_t>(52 + i);
    t['+'] = 62;
    t['/'] = 63;
    t['='] = EQUALS;
    return t;
  }();
  return table;
}

// For the pass over a body that is not clean: bit 0 set for a data character, bit 1 for a
// character of C (anything but white space).
const std::array<std::uint8_t, 256>& gather_weights() {
  static const std::array<std::uint8_t, 256> table = [] {
    std::array<std::uint8_t, 256> t{};
    const auto& classes = base64_classes();
    for (std::size_t c = 0; c < 256; ++c) {
      t[c] = static_cast<std::uint8_t>((classes[c] < 64 ? 1U : 0U) | (classes[c] != WHITE_SPACE ? 2U : 0U));
    }
    return t;
  }();
  return table;
}

// The bits each character of a group gives to the group's three bytes, placed where they
// go: byte k of the group is bits 8k..8k+7 of the four values or-ed together. A character
// outside the alphabet sets bit 24 instead, so one test covers a whole group.
struct GroupTables {
  std::array<std::uint32_t, 256> at[4];
};

const GroupTables& group_tables() {
  static const GroupTables tables = [] {
    constexpr std::uint32_t NOT_DATA = 1U << 24;
    GroupTables g;
    const auto& classes = base64_classes();
    for (std::size_t c = 0; c < 256; ++c) {
      const std::uint32_t v = classes[c];
      if (v >= 64) {
        for (auto& table : g.at) table[c] = NOT_DATA;
        continue;
      }
      g.at[0][c] = v << 2;
      g.at[1][c] = (v >> 4) | ((v & 0x0F) << 12);
      g.at[2][c] = ((v >> 2) << 8) | ((v & 0x03) << 22);
      g.at[3][c] = v << 16;
    }
    return g;
  }();
  return tables;
}

// Decodes whole groups of four characters of the alphabet from p on, into o, while they
// last; returns where it stopped: at a group holding anything else, or fewer than four left.
// The vector forms below write up to OUTPUT_SLACK bytes past what they decode.
using GroupDecoder = const unsigned char* (*)(const unsigned char*, const unsigned char*, char*&);
constexpr std::size_t OUTPUT_SLACK = 8;

const unsigned char* decode_groups_scalar(const unsigned char* p, const unsigned char* const end, char*& o) {
  // Plain references, not a structured binding: clang 14 cannot capture one in a lambda.
  const auto& at = group_tables().at;
  const auto &t0 = at[0], &t1 = at[1], &t2 = at[2], &t3 = at[3];
  auto group = [&](const unsigned char* g) { return t0[g[0]] | t1[g[1]] | t2[g[2]] | t3[g[3]]; };
  auto put = [&](std::uint32_t bytes) {
    o[0] = static_cast<char>(bytes & 0xFF);
    o[1] = static_cast<char>((bytes >> 8) & 0xFF);
    o[2] = static_cast<char>((bytes >> 16) & 0xFF);
    o += 3;
  };
  while (end - p >= 8) {
    const std::uint32_t a = group(p), b = group(p + 4);
    if ((a | b) >> 24) break;
    put(a);
    put(b);
    p += 8;
  }
  while (end - p >= 4) {
    const std::uint32_t a = group(p);
    if (a >> 24) break;
    put(a);
    p += 4;
  }
  return p;
}

// Passes over the white space at p; true when there was some.
template <bool NON_ASCII_IS_WHITE_SPACE>
ORVELVPN_INLINE bool skip_white_space(const unsigned char*& p, const unsigned char* const end,
                                      const std::array<std::uint8_t, 256>& classes) {
  const unsigned char* const from = p;
  while (p != end && classes[*p] == WHITE_SPACE && (NON_ASCII_IS_WHITE_SPACE || *p < 0x80)) ++p;
  return p != from;
}

#if ORVELVPN_X86_SIMD
// Sixteen or thirty-two characters at a time: each byte is looked up by its two halves, which
// tells a character of the alphabet from any other and gives the offset to its six-bit value;
// then the values are packed into bytes. A block that holds another character still gives
// its whole groups before it. With CLEAN, white space between groups is passed over and
// decoding goes on (the rule of decode_clean_scalar below); without it, the first group
// that is not all alphabet stops it.
//
// A byte is in the alphabet when the bits of its low half and of its high half share none:
// bit 0 stands for the high half 2 ("+" and "/"), 1 for 3 (digits), 2 for 4 and 6 (letters
// from "A" and "a"), 3 for 5 and 7 (letters to "Z" and "z"), 4 for every other high half;
// the low half sets the bits of the high halves it does not go with.
#define ORVELVPN_BASE64_LOW \
  0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A
#define ORVELVPN_BASE64_HIGH \
  0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10
// Added to a character to give its value, by its high half; "/" (high half 2) takes place 1.
#define ORVELVPN_BASE64_SHIFT 0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0
// Of each four values packed into the low three bytes of a word, the bytes in text order.
#define ORVELVPN_BASE64_ORDER 2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1

template <bool CLEAN, bool NON_ASCII_IS_WHITE_SPACE>
ORVELVPN_TARGET("ssse3")
const unsigned char* base64_ssse3(const unsigned char* p, const unsigned char* const end, char*& out) {
  const __m128i low_table = _mm_setr_epi8(ORVELVPN_BASE64_LOW);
  const __m128i high_table = _mm_setr_epi8(ORVELVPN_BASE64_HIGH);
  const __m128i shift_table = _mm_setr_epi8(ORVELVPN_BASE64_SHIFT);
  const __m128i order = _mm_setr_epi8(ORVELVPN_BASE64_ORDER);
  const __m128i nibble = _mm_set1_epi8(0x0F);
  const auto& classes = base64_classes();
  char* o = out;
  for (;;) {
    bool stopped = false;
    while (end - p >= 16) {
      const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i high = _mm_and_si128(_mm_srli_epi32(in, 4), nibble);
      const __m128i clash = _mm_and_si128(_mm_shuffle_epi8(low_table, _mm_and_si128(in, nibble)),
                                          _mm_shuffle_epi8(high_table, high));
      const auto other =
          static_cast<unsigned>(~_mm_movemask_epi8(_mm_cmpeq_epi8(clash, _mm_setzero_si128()))) & 0xFFFFU;
      const __m128i shift =
          _mm_shuffle_epi8(shift_table, _mm_add_epi8(high, _mm_cmpeq_epi8(in, _mm_set1_epi8('/'))));
      const __m128i values = _mm_add_epi8(in, shift);
      const __m128i pairs = _mm_maddubs_epi16(values, _mm_set1_epi32(0x01400140));
      const __m128i words = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_shuffle_epi8(words, order));
      if (other != 0) {
        const auto groups = static_cast<std::size_t>(std::countr_zero(other)) / 4;
        o += 3 * groups;
        p += 4 * groups;
        stopped = true;
        break;
      }
      o += 12;
      p += 16;
    }
    if (!stopped) p = decode_groups_scalar(p, end, o);
    if (!CLEAN || !skip_white_space<NON_ASCII_IS_WHITE_SPACE>(p, end, classes)) break;
  }
  out = o;
  return p;
}

// One block of thirty-two characters decoded into 24 bytes at o (and 8 more past them);
// returns the places of the characters outside the alphabet, whose groups decode to nothing.
ORVELVPN_TARGET("avx2")
ORVELVPN_INLINE unsigned base64_block_avx2(__m256i in, char* o) {
  const __m256i low_table = _mm256_setr_epi8(ORVELVPN_BASE64_LOW, ORVELVPN_BASE64_LOW);
  const __m256i high_table = _mm256_setr_epi8(ORVELVPN_BASE64_HIGH, ORVELVPN_BASE64_HIGH);
  const __m256i shift_table = _mm256_setr_epi8(ORVELVPN_BASE64_SHIFT, ORVELVPN_BASE64_SHIFT);
  const __m256i order = _mm256_setr_epi8(ORVELVPN_BASE64_ORDER, ORVELVPN_BASE64_ORDER);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i high = _mm256_and_si256(_mm256_srli_epi32(in, 4), nibble);
  const __m256i clash = _mm256_and_si256(_mm256_shuffle_epi8(low_table, _mm256_and_si256(in, nibble)),
                                         _mm256_shuffle_epi8(high_table, high));
  const auto other =
      ~static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(clash, _mm256_setzero_si256())));
  const __m256i shift =
      _mm256_shuffle_epi8(shift_table, _mm256_add_epi8(high, _mm256_cmpeq_epi8(in, _mm256_set1_epi8('/'))));
  const __m256i values = _mm256_add_epi8(in, shift);
  const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
  const __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
  const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, order), lanes);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), bytes);
  return other;
}

template <bool CLEAN, bool NON_ASCII_IS_WHITE_SPACE>
ORVELVPN_TARGET("avx2")
const unsigned char* base64_avx2(const unsigned char* p, const unsigned char* const end, char*& out) {
  const __m256i places = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18,
                                          19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
  const auto& classes = base64_classes();
  char* o = out;
  for (;;) {
    bool stopped = false;
    while (end - p >= 32) {
      const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      const unsigned other = base64_block_avx2(in, o);
      if (other != 0) {
        const auto stop = static_cast<std::size_t>(std::countr_zero(other));
        // A single white-space character between two groups, the line break of a body in
        // lines: the block is taken again without it, so a line's last groups and the next
        // line's first ones take one block, not two.
        if (CLEAN && stop % 4 == 0 && end - p >= 33 && classes[p[stop]] == WHITE_SPACE &&
            (NON_ASCII_IS_WHITE_SPACE || p[stop] < 0x80)) {
          const __m256i after = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
          const __m256i before_stop = _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(stop)), places);
          if (base64_block_avx2(_mm256_blendv_epi8(after, in, before_stop), o) == 0) {
            o += 24;
            p += 33;
            continue;
          }
        }
        o += 3 * (stop / 4);
        p += 4 * (stop / 4);
        stopped = true;
        break;
      }
      o += 24;
      p += 32;
    }
    if (!stopped) p = base64_ssse3<false, false>(p, end, o);
    if (!CLEAN || !skip_white_space<NON_ASCII_IS_WHITE_SPACE>(p, end, classes)) break;
  }
  out = o;
  return p;
}
#endif

// Whole groups of the alphabet and the white space between groups, from p on: nearly all
// of a base64 body, in one line or in lines of a multiple of four characters (the MIME
// layout). Stops at end or at the start of a group that holds anything else, where the
// general pass goes on. Before the check for non-ASCII text has passed, a non-ASCII byte
// stops it too. The vector forms above follow the same rule.
template <bool NON_ASCII_IS_WHITE_SPACE>
const unsigned char* decode_clean_scalar(const unsigned char* p, const unsigned char* const end, char*& o) {
  const auto& classes = base64_classes();
  while (p != end) {
    p = decode_groups_scalar(p, end, o);
    if (!skip_white_space<NON_ASCII_IS_WHITE_SPACE>(p, end, classes)) break;
  }
  return p;
}

// The general pass's gathering of the data characters of [p, until) (which holds no "=")
// after into[data], counting the characters of C (all but white space) in counted. The
// vector form does whole blocks and returns where the rest, fewer than a block, begins; the
// scalar form does nothing. into has room for 16 bytes past the last data character.
using Gatherer = const unsigned char* (*)(const unsigned char* p, const unsigned char* until,
                                          unsigned char* into, std::size_t& data, std::size_t& counted);

const unsigned char* gather_scalar(const unsigned char* p, const unsigned char* /*until*/,
                                   unsigned char* /*into*/, std::size_t& /*data*/, std::size_t& /*counted*/) {
  return p;
}

#if ORVELVPN_X86_SIMD
// For each pattern of eight bits, the places of its set bits in order (then zeros) and
// their count: the bytes of a half block that a mask keeps, moved together by one shuffle.
struct Packing {
  std::array<std::array<std::uint8_t, 8>, 256> places{};
  std::array<std::uint8_t, 256> count{};
};
constexpr Packing PACKING = [] {
  Packing t;
  for (unsigned m = 0; m < 256; ++m) {
    std::uint8_t k = 0;
    for (std::uint8_t bit = 0; bit < 8; ++bit) {
      if (m & (1U << bit)) t.places[m][k++] = bit;
    }
    t.count[m] = k;
  }
  return t;
}();

ORVELVPN_TARGET("ssse3")
const unsigned char* gather_ssse3(const unsigned char* p, const unsigned char* const until,
                                  unsigned char* into, std::size_t& data_out, std::size_t& counted_out) {
  const __m128i low_table = _mm_setr_epi8(ORVELVPN_BASE64_LOW);
  const __m128i high_table = _mm_setr_epi8(ORVELVPN_BASE64_HIGH);
  const __m128i nibble = _mm_set1_epi8(0x0F);
  const __m128i eight = _mm_set1_epi8(8);
  std::size_t data = data_out, counted = counted_out;
  while (until - p >= 16) {
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i clash =
        _mm_and_si128(_mm_shuffle_epi8(low_table, _mm_and_si128(in, nibble)),
                      _mm_shuffle_epi8(high_table, _mm_and_si128(_mm_srli_epi32(in, 4), nibble)));
    const auto alphabet =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(clash, _mm_setzero_si128())));
    // White space: 0x09 to 0x0D, 0x1C to 0x20, and every byte above 0x7F (the check for
    // non-ASCII text has passed, so each belongs to white space).
    const __m128i from_tab = _mm_sub_epi8(in, _mm_set1_epi8(0x09));
    const __m128i from_fs = _mm_sub_epi8(in, _mm_set1_epi8(0x1C));
    const __m128i space = _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(from_tab, _mm_set1_epi8(4)), from_tab),
                                       _mm_cmpeq_epi8(_mm_min_epu8(from_fs, _mm_set1_epi8(4)), from_fs));
    const auto white = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(space, in)));
    const unsigned low = alphabet & 0xFFU, high = alphabet >> 8;
    const __m128i low_places = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(PACKING.places[low].data()));
    const __m128i high_places =
        _mm_add_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(PACKING.places[high].data())), eight);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(into + data), _mm_shuffle_epi8(in, low_places));
    data += PACKING.count[low];
    _mm_storel_epi64(reinterpret_cast<__m128i*>(into + data), _mm_shuffle_epi8(in, high_places));
    data += PACKING.count[high];
    counted += 16U - PACKING.count[white & 0xFFU] - PACKING.count[white >> 8];
    p += 16;
  }
  data_out = data;
  counted_out = counted;
  return p;
}
#undef ORVELVPN_BASE64_LOW
#undef ORVELVPN_BASE64_HIGH
#undef ORVELVPN_BASE64_SHIFT
#undef ORVELVPN_BASE64_ORDER
#endif

// The decoders of one level: of whole groups, and of the clean stretch before the check for
// non-ASCII text (white space is ASCII then) and after it; and the general pass's gatherer.
struct Decoder {
  GroupDecoder groups;
  GroupDecoder clean_ascii;
  GroupDecoder clean;
  Gatherer gather;
};

Decoder decoder_for(simd::Level level) {
#if ORVELVPN_X86_SIMD
  if (level >= simd::Level::Avx2) {
    return {base64_avx2<false, false>, base64_avx2<true, false>, base64_avx2<true, true>, gather_ssse3};
  }
  if (level >= simd::Level::Ssse3) {
    return {base64_ssse3<false, false>, base64_ssse3<true, false>, base64_ssse3<true, true>, gather_ssse3};
  }
#else
  (void)level;
#endif
  return {decode_groups_scalar, decode_clean_scalar<false>, decode_clean_scalar<true>, gather_scalar};
}

// Decoded bytes go into a small buffer and are appended to the text a piece at a time, so
// the text is never filled with zeros first. A piece is what SPAN characters give at most:
// small enough to stay in the first-level cache.
class Stage {
 public:
  static constexpr std::size_t SPAN = 2048;

  char* begin() { return buffer_.data(); }
  void append_to(std::string& out, const char* end) const {
    out.append(buffer_.data(), static_cast<std::size_t>(end - buffer_.data()));
  }

 private:
  std::array<char, SPAN / 4 * 3 + OUTPUT_SLACK + 32> buffer_;  // left unset
};

// A clean decoder appending to out, a span at a time. A span's end may cut a group: the
// next span goes on from the group's start.
const unsigned char* decode_clean_into(const unsigned char* p, const unsigned char* const end,
                                       std::string& out, GroupDecoder clean) {
  Stage stage;
  for (;;) {
    const unsigned char* const span_end =
        p + std::min<std::size_t>(Stage::SPAN, static_cast<std::size_t>(end - p));
    char* o = stage.begin();
    const unsigned char* const stop = clean(p, span_end, o);
    stage.append_to(out, o);
    if (span_end == end || span_end - stop >= 4) return stop;
    p = stop;
  }
}

// Where a part of the body should begin near at: after a line break close by, else at a
// multiple of four from begin (where a group begins when the text before is all groups).
const unsigned char* part_start(const unsigned char* begin, const unsigned char* end, std::size_t at) {
  constexpr std::size_t LOOK_AHEAD = 1024;
  at = at / 4 * 4;
  const auto* const from = begin + at;
  const std::size_t window = std::min<std::size_t>(LOOK_AHEAD, static_cast<std::size_t>(end - from));
  if (const void* lf = std::memchr(from, '\n', window)) return static_cast<const unsigned char*>(lf) + 1;
  return from;
}

// Decodes the clean stretch at the start of [begin, end) (see clean_loop) onto out, a
// large one in parts on several threads, and returns where it stopped. Each part assumes a
// group begins where it does, which holds when the part before it is clean to its end; the
// parts from the first one that stops early are left to the general pass.
const unsigned char* decode_clean_in_parts(const unsigned char* begin, const unsigned char* end,
                                           std::string& out, std::size_t threads, GroupDecoder clean) {
  constexpr std::size_t PART_SIZE = std::size_t{64} * 1024;
  const auto size = static_cast<std::size_t>(end - begin);
  if (threads <= 1 || size < 2 * PART_SIZE) return decode_clean_into(begin, end, out, clean);

  const std::size_t parts = size / PART_SIZE;
  std::vector<const unsigned char*> starts(parts + 1, end);
  starts[0] = begin;
  for (std::size_t k = 1; k < parts; ++k)
    starts[k] = std::max(starts[k - 1], part_start(begin, end, k * PART_SIZE));
  std::vector<const unsigned char*> stops(parts);
  std::vector<std::string> decoded(parts);
  run_parts(parts, threads, [&](std::size_t k) {
    decoded[k].reserve(static_cast<std::size_t>(starts[k + 1] - starts[k]) / 4 * 3);
    stops[k] = decode_clean_into(starts[k], starts[k + 1], decoded[k], clean);
  });
  for (std::size_t k = 0; k < parts; ++k) {
    out += decoded[k];
    if (stops[k] != starts[k + 1]) return stops[k];
  }
  return end;
}

// True when the text is valid UTF-8, a large one checked in parts on several threads. A
// part begins at the first byte that is no continuation byte (at most three on): a
// character never spans two parts, and a truncated one fails its part as it fails the whole.
bool valid_utf8(std::string_view s, std::size_t threads, simd::Level level) {
  constexpr std::size_t PART_SIZE = std::size_t{64} * 1024;
  if (threads <= 1 || s.size() < 2 * PART_SIZE) return text::detail::_is_valid_utf8(s, level);
  const std::size_t parts = s.size() / PART_SIZE;
  std::vector<std::size_t> starts(parts + 1, s.size());
  starts[0] = 0;
  for (std::size_t k = 1; k < parts; ++k) {
    std::size_t at = k * PART_SIZE;
    for (int n = 0; n < 3 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80; ++n) ++at;
    starts[k] = at;
  }
  std::vector<char> valid(parts);
  run_parts(parts, threads, [&](std::size_t k) {
    valid[k] = text::detail::_is_valid_utf8(s.substr(starts[k], starts[k + 1] - starts[k]), level) ? 1 : 0;
  });
  return std::all_of(valid.begin(), valid.end(), [](char v) { return v != 0; });
}

// True when a line of the text, trimmed, begins with "vless://" (the rule of the link
// picker, checked without collecting the links).
bool has_vless_line(std::string_view s) {
  std::size_t pos = 0;
  return !detail::_next_vless_link(s, pos).empty();
}

}  // namespace

std::string _decode_subscription_body(std::string_view body) { return _decode_subscription_body(body, 0); }

std::string _decode_subscription_body(std::string_view body, std::size_t threads, bool* decoded) {
  return detail::_decode_subscription_body(body, threads, decoded, simd::best());
}

namespace detail {

std::string _decode_subscription_body(std::string_view body, std::size_t threads, bool* decoded,
                                      simd::Level level) {
  if (decoded) *decoded = false;
  // The vector decode does a megabyte in about 0.1 ms: a subscription (2 MB at most) is done
  // before helpers are awake and the parts joined, so only far larger bodies use them.
  constexpr std::size_t MIN_BYTES_PER_THREAD = std::size_t{4} * 1024 * 1024;
  constexpr std::size_t MAX_THREADS = 8;
  const std::string_view t = text::trim_view(body);
  const auto* const begin = reinterpret_cast<const unsigned char*>(t.data());
  const auto* const end = begin + t.size();
  if (threads == 0) threads = detail::_threads_for(t.size(), MIN_BYTES_PER_THREAD, MAX_THREADS);
  const Decoder decoder = decoder_for(level);

  // The clean stretch first: nearly all of a base64 body. The pass below goes on from where
  // it stopped, in the state it would have reached there itself: between two groups.
  std::string out;
  out.reserve(t.size() / 4 * 3 + 3);
  const auto* p = decode_clean_in_parts(begin, end, out, threads, decoder.clean_ascii);

  // C is T without white space, padded with "=" to a multiple of four. A non-ASCII
  // character other than white space in it makes the body plain text. Trimming reads the
  // bytes as UTF-8 with replacement, and a replaced byte is such a character. Before the
  // place found above lie only characters of the alphabet and ASCII white space.
  for (std::size_t i = static_cast<std::size_t>(p - begin); i < t.size();) {
    std::uint64_t word;
    if (i + 8 <= t.size() && (std::memcpy(&word, t.data() + i, 8), (word & 0x8080808080808080ULL) == 0)) {
      i += 8;
    } else if (static_cast<unsigned char>(t[i]) < 0x80) {
      ++i;
    } else if (const std::size_t n = detail::_white_space_length(t, i)) {
      i += n;
    } else {
      return text::utf8_lossy(t);
    }
  }

  // C is never built: its white space is skipped by the pass, so only its length matters,
  // for the padding at the end, and only modulo four. Every non-ASCII byte left belongs to
  // white space. The data characters are gathered a chunk at a time, without a branch per
  // byte, and decoded in whole groups; only a "=" is looked at on its own.
  const auto& classes = base64_classes();
  const auto& weights = gather_weights();
  Stage stage;
  constexpr std::size_t CHUNK = Stage::SPAN;       // one piece of the stage
  std::array<unsigned char, CHUNK + 16> gathered;  // the first begins a group; room for a block's stores
  std::size_t n = 0;                               // data characters gathered
  std::size_t flushed = 0;                         // data characters decoded, a multiple of four
  std::size_t length = 0;                          // characters of C since p
  std::size_t padding = 0;                         // "=" since the last data character
  std::size_t data_at_equals = SIZE_MAX;           // data characters before the last "="
  bool ended = false;
  auto flush = [&] {
    char* o = stage.begin();
    const unsigned char* const rest = decoder.groups(gathered.data(), gathered.data() + n, o);
    stage.append_to(out, o);
    const auto left = static_cast<std::size_t>(gathered.data() + n - rest);
    std::memmove(gathered.data(), rest, left);
    flushed += n - left;
    n = left;
  };
  auto equals_sign = [&] {
    const std::size_t total = flushed + n;
    padding = total == data_at_equals ? padding + 1 : 1;
    data_at_equals = total;
    const std::size_t data = n % 4;
    if (data == 3 || (data == 2 && padding == 2)) {
      flush();
      std::uint32_t bits = 0;
      for (std::size_t k = 0; k < data; ++k) bits = (bits << 6) | classes[gathered[k]];
      if (data == 3) {
        out += static_cast<char>((bits >> 10) & 0xFF);
        out += static_cast<char>((bits >> 2) & 0xFF);
      } else {
        out += static_cast<char>((bits >> 4) & 0xFF);
      }
      ended = true;
    }
  };
  while (p != end && !ended) {
    if (n == 0) {
      // Between groups: a body that is clean again after a stray character goes fast again.
      const std::size_t from = out.size();
      p = decode_clean_into(p, end, out, decoder.clean);
      const std::size_t decoded_groups = (out.size() - from) / 3;
      flushed += 4 * decoded_groups;
      length += 4 * decoded_groups;
      if (p == end) break;
    }
    const std::size_t room = std::min<std::size_t>(CHUNK - n, static_cast<std::size_t>(end - p));
    const auto* const equals = static_cast<const unsigned char*>(std::memchr(p, '=', room));
    // In locals: a byte stored into gathered could alias the counters the lambdas share.
    std::size_t data = n, counted = length;
    unsigned char* const into = gathered.data();
    const unsigned char* const until = equals ? equals : p + room;
    p = decoder.gather(p, until, into, data, counted);
    for (; p != until; ++p) {
      const std::uint8_t w = weights[*p];
      into[data] = *p;
      data += w & 1U;
      counted += w >> 1U;
    }
    n = data;
    length = counted;
    if (equals) {
      ++p;
      ++length;
      equals_sign();
    }
    if (!ended) flush();
  }
  if (!ended) {
    for (std::size_t pad = (4 - length % 4) % 4; pad > 0 && !ended; --pad) equals_sign();
  }
  if (!ended && n != 0) return std::string(t);

  // A plain subscription whose links carry query strings "decodes" too, since their "="
  // ends the pass; its links must not be lost to that garbage. The lines are looked at in
  // the raw bytes: making them valid UTF-8 changes no ASCII byte nor any white space, so
  // the answer is the same, and garbage that is not kept is never made valid.
  if (!has_vless_line(out) && has_vless_line(t)) return std::string(t);
  if (decoded) *decoded = true;
  return valid_utf8(out, threads, level) ? std::move(out) : text::utf8_lossy(std::move(out));
}

}  // namespace detail

}  // namespace orvelvpn::profile
