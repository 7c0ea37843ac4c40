#include "profile/subscription_body.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/parallel.hpp"
#include "common/text.hpp"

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

// Decodes whole groups of four characters of the alphabet from p on, into o, while they
// last; returns where it stopped: at a group holding anything else, or fewer than four left.
const unsigned char* decode_groups(const unsigned char* p, const unsigned char* const end, char*& o) {
  const auto& classes = base64_classes();
  while (end - p >= 8) {
    const std::uint8_t c0 = classes[p[0]], c1 = classes[p[1]], c2 = classes[p[2]], c3 = classes[p[3]],
                       c4 = classes[p[4]], c5 = classes[p[5]], c6 = classes[p[6]], c7 = classes[p[7]];
    if ((c0 | c1 | c2 | c3 | c4 | c5 | c6 | c7) >= 64) break;
    const std::uint64_t groups = (std::uint64_t{c0} << 42) | (std::uint64_t{c1} << 36) |
                                 (std::uint64_t{c2} << 30) | (std::uint64_t{c3} << 24) |
                                 (std::uint64_t{c4} << 18) | (std::uint64_t{c5} << 12) |
                                 (std::uint64_t{c6} << 6) | c7;
    for (int k = 0; k < 6; ++k) o[k] = static_cast<char>((groups >> (40 - 8 * k)) & 0xFF);
    o += 6;
    p += 8;
  }
  while (end - p >= 4) {
    const std::uint8_t c0 = classes[p[0]], c1 = classes[p[1]], c2 = classes[p[2]], c3 = classes[p[3]];
    if ((c0 | c1 | c2 | c3) >= 64) break;
    const std::uint32_t group =
        (std::uint32_t{c0} << 18) | (std::uint32_t{c1} << 12) | (std::uint32_t{c2} << 6) | c3;
    o[0] = static_cast<char>((group >> 16) & 0xFF);
    o[1] = static_cast<char>((group >> 8) & 0xFF);
    o[2] = static_cast<char>(group & 0xFF);
    o += 3;
    p += 4;
  }
  return p;
}

// Decodes the whole groups of the alphabet at the start of [begin, end) into out; returns
// how many characters they took. A large text is decoded in parts on several threads; the
// first part that stops early ends the result (what the later ones wrote is overwritten).
std::size_t decode_leading_groups(const unsigned char* begin, const unsigned char* end, char* out) {
  constexpr std::size_t PARALLEL_SIZE = 256 * 1024;
  constexpr std::size_t MAX_PARTS = 4;
  const auto size = static_cast<std::size_t>(end - begin);
  const std::size_t parts = size < PARALLEL_SIZE ? 1 : MAX_PARTS;
  const std::size_t chunk = size / parts / 4 * 4;
  std::vector<const unsigned char*> stops(parts);
  auto part_end = [&](std::size_t k) { return k + 1 == parts ? end : begin + (k + 1) * chunk; };
  run_parts(parts, parts, [&](std::size_t k) {
    char* o = out + k * chunk / 4 * 3;
    stops[k] = decode_groups(begin + k * chunk, part_end(k), o);
  });
  for (std::size_t k = 0; k < parts; ++k) {
    if (stops[k] != part_end(k)) return static_cast<std::size_t>(stops[k] - begin);
  }
  return size;
}

// Decodes one code point of valid UTF-8 at s[i]; returns it and advances i.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F);
  };
  char32_t c;
  std::size_t len;
  if (b0 < 0x80) {
    c = b0;
    len = 1;
  } else if (b0 < 0xE0) {
    c = (static_cast<char32_t>(b0 & 0x1F) << 6) | cont(1);
    len = 2;
  } else if (b0 < 0xF0) {
    c = (static_cast<char32_t>(b0 & 0x0F) << 12) | (cont(1) << 6) | cont(2);
    len = 3;
  } else {
    c = (static_cast<char32_t>(b0 & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
    len = 4;
  }
  i += std::min(len, s.size() - i);
  return c;
}

// True when a line of the text, trimmed, begins with "vless://" (the rule of the link
// picker, checked without collecting the links).
bool has_vless_line(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t end = std::min(s.find('\n', pos), s.size());
    end = std::min(s.substr(0, end).find('\r', pos), end);
    std::size_t i = pos;
    while (i < end) {
      std::size_t next = i;
      const char32_t c = next_code_point(s, next);
      if (!text::is_white_space(c)) break;
      i = next;
    }
    if (s.substr(i, end - i).starts_with("vless://")) return true;
    pos = end + 1;
  }
  return false;
}

}  // namespace

std::string _decode_subscription_body(std::string_view body) {
  const std::string_view t = text::trim_view(body);
  const auto* const begin = reinterpret_cast<const unsigned char*>(t.data());
  const auto* const end = begin + t.size();

  // Whole groups of the alphabet first, a large body's in parts on several threads: nearly
  // all of a base64 body. The pass below goes on from the first place where they stopped,
  // in the state it would have reached there itself.
  std::string out(t.size() / 4 * 3 + 3, '\0');
  const std::size_t start = decode_leading_groups(begin, end, out.data());

  // C is T without white space, padded with "=" to a multiple of four. A non-ASCII
  // character other than white space in it makes the body plain text. Trimming reads the
  // bytes as UTF-8 with replacement, and a replaced byte is such a character. Before the
  // place found above lie only characters of the alphabet.
  std::size_t i = start;
  for (std::uint64_t word; i + 8 <= t.size(); i += 8) {
    std::memcpy(&word, t.data() + i, 8);
    if (word & 0x8080808080808080ULL) break;
  }
  while (i < t.size() && static_cast<unsigned char>(t[i]) < 0x80) ++i;
  if (i < t.size()) {
    if (!text::is_valid_utf8(t.substr(i))) return text::utf8_lossy(t);
    while (i < t.size()) {
      if (static_cast<unsigned char>(t[i]) < 0x80) {
        ++i;
      } else if (!text::is_white_space(next_code_point(t, i))) {
        return std::string(t);
      }
    }
  }

  // C is never built: its white space would be skipped by the pass anyway, so only its
  // length matters, for the padding at the end.
  const auto& classes = base64_classes();
  char* o = out.data() + start / 4 * 3;
  std::size_t length = start;  // characters of C
  std::uint32_t bits = 0;
  int data = 0;     // data characters of the current group
  int padding = 0;  // "=" since the last data character
  bool ended = false;
  auto equals_sign = [&] {
    ++padding;
    if (data == 3) {
      *o++ = static_cast<char>((bits >> 10) & 0xFF);
      *o++ = static_cast<char>((bits >> 2) & 0xFF);
      ended = true;
    } else if (data == 2 && padding == 2) {
      *o++ = static_cast<char>((bits >> 4) & 0xFF);
      ended = true;
    }
  };
  const auto* p = begin + start;
  while (p != end && !ended) {
    // Whole groups of four data characters at once: nearly all of a base64 body.
    if (data == 0) {
      const auto* const from = p;
      p = decode_groups(p, end, o);
      if (p != from) {
        length += static_cast<std::size_t>(p - from);
        padding = 0;
      }
      if (p == end) break;
    }
    const std::uint8_t c = classes[*p++];
    if (c < 64) {
      ++length;
      bits = (bits << 6) | c;
      padding = 0;
      if (++data == 4) {
        o[0] = static_cast<char>((bits >> 16) & 0xFF);
        o[1] = static_cast<char>((bits >> 8) & 0xFF);
        o[2] = static_cast<char>(bits & 0xFF);
        o += 3;
        bits = 0;
        data = 0;
      }
    } else if (c == EQUALS) {
      ++length;
      equals_sign();
    } else if (c == SKIPPED) {
      ++length;
    }
  }
  if (!ended) {
    for (std::size_t pad = (4 - length % 4) % 4; pad > 0 && !ended; --pad) equals_sign();
  }
  if (!ended && data != 0) return std::string(t);
  out.resize(static_cast<std::size_t>(o - out.data()));

  std::string decoded = text::utf8_lossy(std::move(out));
  // A plain subscription whose links carry query strings "decodes" too, since their "="
  // ends the pass; its links must not be lost to that garbage.
  if (!has_vless_line(decoded) && has_vless_line(t)) return std::string(t);
  return decoded;
}

}  // namespace orvelvpn::profile
