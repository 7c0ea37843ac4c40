#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__) || defined(_M_X64) || defined(_M_AMD64)
#include <emmintrin.h>
#endif

#include "common/text.hpp"

// Byte scans shared by the link picker and the link parser.
namespace orvelvpn::profile::detail {

inline constexpr std::string_view SCHEME = "vless://";

// The first of the characters in s at or after from (or, with NON_ASCII, the first byte
// above 0x7F too), else s.size(). Sixteen bytes at a time (eight without SSE2, or in a text
// shorter than sixteen): the scans for
// delimiters dominate the parse of a large subscription.
template <bool NON_ASCII = false, size_t N>
inline size_t find_any(std::string_view s, const char (&set)[N], size_t from = 0) {
  size_t i = from;
#if defined(__SSE2__) || defined(_M_X64) || defined(_M_AMD64)
  auto hits = [&](const char* at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    __m128i hit = NON_ASCII ? v : _mm_setzero_si128();
    for (size_t k = 0; k + 1 < N; ++k) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(set[k])));
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
  };
  auto found = [&](size_t at, unsigned bits) {
    return bits ? at + static_cast<size_t>(std::countr_zero(bits)) : s.size();
  };
  if (i >= s.size()) return s.size();
  // A short text (a tiny link, its authority) is read eight bytes at a time below: copied
  // into a block of its own, the load of the block would wait for the copy.
  if (s.size() >= 16) {
    for (; i + 16 <= s.size(); i += 16) {
      if (const unsigned bits = hits(s.data() + i)) return found(i, bits);
    }
    // The rest in one block that ends with the text, less the places already seen.
    if (i >= s.size()) return s.size();
    const size_t last = s.size() - 16;
    return found(i, hits(s.data() + last) >> (i - last));
  }
#endif
  constexpr std::uint64_t ONES = 0x0101010101010101ULL, HIGH = 0x8080808080808080ULL;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= s.size(); i += 8) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      std::uint64_t hit = NON_ASCII ? w & HIGH : 0;
      for (size_t k = 0; k + 1 < N; ++k) {
        const std::uint64_t x = w ^ (ONES * static_cast<unsigned char>(set[k]));
        // Marks the bytes of x that are zero; a borrow can mark a byte above a zero one too,
        // never below it, so the lowest mark is exact.
        hit |= (x - ONES) & ~x & HIGH;
      }
      if (hit) return i + static_cast<size_t>(std::countr_zero(hit)) / 8;
    }
  }
  for (; i < s.size(); ++i) {
    if (NON_ASCII && static_cast<unsigned char>(s[i]) >= 0x80) return i;
    for (size_t k = 0; k + 1 < N; ++k) {
      if (s[i] == set[k]) return i;
    }
  }
  return s.size();
}

// trim_view, without its work for the usual text that begins and ends in ASCII other than
// white space.
inline std::string_view trimmed(std::string_view s) {
  auto plain = [](char c) {
    return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x80;
  };
  return !s.empty() && plain(s.front()) && plain(s.back()) ? s : text::trim_view(s);
}

}  // namespace orvelvpn::profile::detail
