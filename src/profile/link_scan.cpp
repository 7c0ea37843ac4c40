#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/parallel.hpp"
#include "common/simd.hpp"
#include "common/text.hpp"
#include "profile/link_scan_internal.hpp"
#include "profile/links_internal.hpp"

#if ORVELVPN_X86_SIMD
#include <immintrin.h>
#endif

namespace orvelvpn::profile {

namespace {

using detail::_white_space_length;
using detail::find_any;
using detail::SCHEME;
using detail::trimmed;

#if ORVELVPN_X86_SIMD
// The scan below, thirty-two bytes at a time; the rest as there.
ORVELVPN_TARGET("avx2") size_t find_line_break_avx2(std::string_view s, size_t from) {
  size_t i = from;
  for (; i + 32 <= s.size(); i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.data() + i));
    const auto bits = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_or_si256(
        _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\r')), _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\n')))));
    if (bits != 0) return i + static_cast<size_t>(std::countr_zero(bits));
  }
  return find_any(s, "\r\n", i);
}
#endif

// The first CR or LF at or after from: one scan for both, so text with either line end (or
// CR alone) is read once. Links are long lines: where the CPU has AVX2, thirty-two bytes
// are looked at a time, else sixteen (find_any, the twin).
size_t find_line_break(std::string_view s, size_t from, simd::Level level) {
#if ORVELVPN_X86_SIMD
  if (level >= simd::Level::Avx2) return find_line_break_avx2(s, from);
#else
  (void)level;
#endif
  return find_any(s, "\r\n", from);
}

// Whether "vless://" begins at s[at]: its eight bytes compared as one word.
static_assert(SCHEME.size() == sizeof(std::uint64_t));
bool scheme_at(std::string_view s, size_t at) {
  if (at > s.size() || s.size() - at < SCHEME.size()) return false;
  std::uint64_t word, scheme;
  std::memcpy(&word, s.data() + at, sizeof word);
  std::memcpy(&scheme, SCHEME.data(), sizeof scheme);
  return word == scheme;
}

// The next place at or after from where "vless://" begins, or npos. Sixteen places at a
// time are tested for its "v", ":" and second "/".
size_t find_scheme(std::string_view s, size_t from) {
  size_t i = from;
#if defined(__SSE2__) || defined(_M_X64) || defined(_M_AMD64)
  const char* const data = s.data();
  auto at = [&](size_t k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + k)); };
  for (; i + 16 + SCHEME.size() - 1 <= s.size(); i += 16) {
    const __m128i hit = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(at(i), _mm_set1_epi8('v')),
                                                    _mm_cmpeq_epi8(at(i + 5), _mm_set1_epi8(':'))),
                                      _mm_cmpeq_epi8(at(i + 7), _mm_set1_epi8('/')));
    for (auto bits = static_cast<unsigned>(_mm_movemask_epi8(hit)); bits != 0; bits &= bits - 1) {
      const size_t k = i + static_cast<size_t>(std::countr_zero(bits));
      if (scheme_at(s, k)) return k;
    }
  }
#endif
  return s.find(SCHEME, i);
}

// True when only white space lies between the line break (or the start of the text) before
// at and at itself. Read backwards; a character above U+007F is white space only in one of
// a few exact byte forms, and a lead byte always starts a character, so the bytes before at
// decide it alone.
bool at_line_start(std::string_view s, size_t at) {
  size_t j = at;
  while (j > 0) {
    const auto b = static_cast<unsigned char>(s[j - 1]);
    if (b == '\n' || b == '\r') return true;
    if (b < 0x80) {
      if (!text::is_white_space(b)) return false;
      --j;
    } else if (j >= 2 && _white_space_length(s, j - 2) == 2) {
      j -= 2;
    } else if (j >= 3 && _white_space_length(s, j - 3) == 3) {
      j -= 3;
    } else {
      return false;
    }
  }
  return true;
}

// The links of a part of the text, in order; the step to the next link is compiled in.
ORVELVPN_FLATTEN std::vector<std::string_view> links_in(std::string_view part, simd::Level level) {
  std::vector<std::string_view> links;
  for (std::size_t pos = 0;;) {
    const std::string_view link = detail::_next_vless_link(part, pos, level);
    if (link.empty()) return links;
    if (links.size() == links.capacity()) {
      // Room for the rest at the rate so far: a large text grows the list once or twice.
      const std::size_t rate = links.size() * part.size() / std::max<std::size_t>(pos, 1);
      links.reserve(std::max(2 * links.size(), rate + rate / 8 + 16));
    }
    links.push_back(link);
  }
}

}  // namespace

namespace detail {

std::size_t _white_space_length(std::string_view s, std::size_t i) {
  // The UTF-8 forms of the white space above U+007F, matched as bytes: an invalid sequence
  // matches none of them, as it decodes to U+FFFD.
  const auto b = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0U; };
  switch (b(0)) {
    case 0xC2:
      return b(1) == 0x85 || b(1) == 0xA0 ? 2 : 0;
    case 0xE1:
      return b(1) == 0x9A && b(2) == 0x80 ? 3 : 0;
    case 0xE2:
      if (b(1) == 0x80)
        return (b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF ? 3 : 0;
      return b(1) == 0x81 && b(2) == 0x9F ? 3 : 0;
    case 0xE3:
      return b(1) == 0x80 && b(2) == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

std::vector<std::string_view> _extract_vless_links(std::string_view s) { return _extract_vless_links(s, 0); }

std::vector<std::string_view> _extract_vless_links(std::string_view s, std::size_t threads,
                                                   simd::Level level) {
  // A large text is read in parts that begin at line starts, on several threads where the
  // CPUs allow; the links of the parts, in order, are those of the whole.
  // Picking is fast (about 0.1 ms a megabyte): a subscription (2 MB at most) is picked
  // before helpers are awake and the parts joined, so only far larger texts use them.
  constexpr std::size_t MIN_BYTES_PER_THREAD = std::size_t{4} * 1024 * 1024;
  constexpr std::size_t PART_SIZE = std::size_t{64} * 1024;
  constexpr std::size_t MAX_THREADS = 4;
  if (threads == 0) threads = _threads_for(s.size(), MIN_BYTES_PER_THREAD, MAX_THREADS);
  if (threads <= 1 || s.size() < 2 * PART_SIZE) return links_in(s, level);
  const std::size_t parts = s.size() / PART_SIZE;
  std::vector<std::size_t> starts(parts + 1, s.size());
  starts[0] = 0;
  for (std::size_t k = 1; k < parts; ++k) {
    starts[k] = std::max(starts[k - 1], std::min(find_line_break(s, k * PART_SIZE, level) + 1, s.size()));
  }
  std::vector<std::vector<std::string_view>> found(parts);
  run_parts(parts, threads, [&](std::size_t k) {
    found[k] = links_in(s.substr(starts[k], starts[k + 1] - starts[k]), level);
  });
  std::size_t total = 0;
  for (const auto& list : found) total += list.size();
  std::vector<std::string_view> links;
  links.reserve(total);
  for (const auto& list : found) links.insert(links.end(), list.begin(), list.end());
  return links;
}

std::string_view _next_vless_link(std::string_view s, std::size_t& pos, simd::Level level) {
  // Every link holds "vless://", and text that is no link seldom does: the scheme is looked
  // for, and only where it stands is its line looked at. Each stretch of text is read once.
  // Most lines of a subscription begin with it right after the line break.
  std::size_t next = pos;
  while (next < s.size() && (s[next] == '\n' || s[next] == '\r')) ++next;
  if ((next > pos || next == 0) && scheme_at(s, next)) {
    const std::size_t end = find_line_break(s, next + SCHEME.size(), level);
    pos = end;
    return trimmed(s.substr(next, end - next));
  }
  for (std::size_t at = find_scheme(s, pos); at != std::string_view::npos; at = find_scheme(s, at + 1)) {
    if (!at_line_start(s, at)) continue;
    const std::size_t end = find_line_break(s, at + SCHEME.size(), level);
    pos = end;
    // Invalid UTF-8 inside cannot stop the trim early: the parser makes a link valid, and
    // trims it the same way again.
    return trimmed(s.substr(at, end - at));
  }
  pos = s.size();
  return {};
}

}  // namespace detail

}  // namespace orvelvpn::profile
