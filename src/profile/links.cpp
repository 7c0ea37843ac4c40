#include "profile/links.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <exception>
#include <forward_list>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/simd.hpp"

#if ORVELVPN_X86_SIMD
#include <immintrin.h>
#endif

#include "common/error.hpp"
#include "common/parallel.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "common/text_internal.hpp"
#include "common/url.hpp"
#include "platform/cpus.hpp"
#include "profile/link_scan_internal.hpp"
#include "profile/links_internal.hpp"

namespace orvelvpn::profile {

namespace {

using detail::find_any;
using detail::SCHEME;

constexpr int DEFAULT_PORT = 443;

[[noreturn]] void reject_link(const std::string& message) { throw Error(message, ErrorKind::ValueError); }

// A port that is no number of at most five digits: its value, or the failure.
int parse_long_port(std::string_view port_text) {
  // A character that is no digit fails the port even after a number too big.
  long value = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9')
      reject_link("Неверный порт в ссылке: «" + std::string(port_text) + "» не является числом");
    if (value <= 65535) value = value * 10 + (c - '0');
  }
  if (value > 65535) reject_link("Неверный порт в ссылке: " + std::string(port_text) + " больше 65535");
  return value == 0 ? DEFAULT_PORT : static_cast<int>(value);
}

ORVELVPN_INLINE int parse_port(std::string_view port_text) {
  if (port_text.empty()) return DEFAULT_PORT;
  // Nearly every port is a few digits: one test a digit, the message only when one fails.
  if (port_text.size() <= 5) {
    unsigned value = 0;
    bool digits = true;
    for (char c : port_text) {
      const unsigned digit = static_cast<unsigned char>(c) - unsigned{'0'};
      digits = digits && digit <= 9;
      value = value * 10 + digit;
    }
    if (digits && value <= 65535) return value == 0 ? DEFAULT_PORT : static_cast<int>(value);
  }
  return parse_long_port(port_text);
}

std::string remove_tabs_and_breaks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '\t' && c != '\r' && c != '\n') out += c;
  }
  return out;
}

// The query parameters a link's fields are read from.
enum class Param : std::uint8_t {
  Security,
  Type,
  Sni,
  ServerName,
  Host,
  Pbk,
  PublicKey,
  Sid,
  ShortId,
  Path,
  Flow,
  Other
};
constexpr size_t PARAM_COUNT = static_cast<size_t>(Param::Other);

// Whether a key of the word's length is the word: a comparison of known length, made inline.
template <size_t N>
bool is(std::string_view key, const char (&word)[N]) {
  return std::memcmp(key.data(), word, N - 1) == 0;
}

ORVELVPN_INLINE Param classify(std::string_view key) {
  switch (key.size()) {
    case 3:
      if (is(key, "sni")) return Param::Sni;
      if (is(key, "pbk")) return Param::Pbk;
      if (is(key, "sid")) return Param::Sid;
      break;
    case 4:
      if (is(key, "type")) return Param::Type;
      if (is(key, "host")) return Param::Host;
      if (is(key, "path")) return Param::Path;
      if (is(key, "flow")) return Param::Flow;
      break;
    case 7:
      if (is(key, "shortId")) return Param::ShortId;
      break;
    case 8:
      if (is(key, "security")) return Param::Security;
      break;
    case 9:
      if (is(key, "publicKey")) return Param::PublicKey;
      break;
    case 10:
      if (is(key, "serverName")) return Param::ServerName;
      break;
  }
  return Param::Other;
}

// Writes a field of a fresh record. The text is made anew, with just the room it needs:
// cheaper than appending, which checks the room and grows it to twice the inline size.
ORVELVPN_INLINE void put(std::string& field, std::string_view value) {
  std::destroy_at(&field);
  try {
    std::construct_at(&field, value);
  } catch (...) {
    std::construct_at(&field);  // a field to destroy, should the room not be had
    throw;
  }
}

// Writes a field that fits the string's own room (at most 15 bytes) as 15 bytes cut to its
// size: a copy of known length is compiled in, one of any length calls memcpy. limit: the
// end of the text the value lies in, which must hold the 15 bytes; else as put.
ORVELVPN_INLINE void put_short(std::string& field, std::string_view value, const char* limit) {
  constexpr std::size_t ROOM = 15;
  if (value.size() <= ROOM && limit - value.data() >= static_cast<std::ptrdiff_t>(ROOM)) {
    put(field, std::string_view(value.data(), ROOM));
    field.resize(value.size());
  } else {
    put(field, value);
  }
}

// Lower case of a protocol word or host; ASCII, nearly always, in place.
void lower_in_place(std::string& s) {
  // Hosts are nearly always lower-case ASCII already: eight bytes are checked at once, for a
  // byte above 0x7F or from "A" to "Z".
  constexpr std::uint64_t ONES = 0x0101010101010101ULL, HIGH = 0x8080808080808080ULL;
  auto plain = [&](size_t at) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + at, 8);
    if (w & HIGH) return false;
    return ((w + (0x80 - 'A') * ONES) & ~(w + (0x80 - 'Z' - 1) * ONES) & HIGH) == 0;
  };
  if (s.size() >= 8) {
    bool all = plain(s.size() - 8);
    for (size_t at = 0; all && at + 8 <= s.size(); at += 8) all = plain(at);
    if (all) return;
  }
  for (char& c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      s = text::to_lower(s);
      return;
    }
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

std::string lowered(std::string s) {
  lower_in_place(s);
  return s;
}

// Whether the ASCII text, lower-cased, is the word.
bool ascii_lower_equals(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (size_t k = 0; k < text.size(); ++k) {
    const char c = text[k];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != word[k]) return false;
  }
  return true;
}

// The value of each byte as a hex digit, or -1: one lookup per digit of an escape.
constexpr std::array<std::int8_t, 256> HEX_DIGITS = [] {
  std::array<std::int8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[static_cast<size_t>(c)] = static_cast<std::int8_t>(c >= '0' && c <= '9'   ? c - '0'
                                                         : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                         : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                                                : -1);
  }
  return t;
}();

int hex_digit(char c) { return HEX_DIGITS[static_cast<unsigned char>(c)]; }

// Percent escapes (and, in a query, "+" for a blank) of text that is valid UTF-8 already,
// in one pass: what text::percent_decode gives. Only escaped bytes above 0x7F can make the
// result invalid, so only then is it made valid.
// The decoding written to out, which has room for part.size() bytes; returns its length.
// high: an escaped byte above 0x7F was written.
size_t unescape_to(std::string_view part, bool plus_is_blank, char* out, bool& high) {
  char* o = out;
  unsigned escaped_bits = 0;  // the escaped bytes or-ed: their top bit is all that is asked
  const char* p = part.data();
  const char* const end = p + part.size();
  while (p != end) {
    const char c = *p;
    if (c == '%' && end - p > 2) {
      // Each digit is -1 or its value: one test for both.
      const int hi = hex_digit(p[1]), lo = hex_digit(p[2]);
      if ((hi | lo) >= 0) {
        const auto byte = static_cast<unsigned char>(hi * 16 + lo);
        escaped_bits |= byte;
        *o++ = static_cast<char>(byte);
        p += 3;
        continue;
      }
    }
    *o++ = plus_is_blank && c == '+' ? ' ' : c;
    ++p;
  }
  high = escaped_bits >= 0x80;
  return static_cast<size_t>(o - out);
}

std::string unescape(std::string_view part, bool plus_is_blank = false) {
  if ((plus_is_blank ? find_any(part, "%+") : part.find('%')) >= part.size()) return std::string(part);
  std::string out(part.size(), '\0');
  bool high = false;
  out.resize(unescape_to(part, plus_is_blank, out.data(), high));
  return high ? text::utf8_lossy(std::move(out)) : out;
}

// The parameter of a key that holds escapes: seldom, so its decoding stays out of the loop.
Param classify_escaped(std::string_view key) { return classify(unescape(key, true)); }

// Decodings of the short parts of a link are made on the stack.
constexpr size_t SHORT_PART = 128;

// unescape of a part that holds an escape, into a fresh field.
void put_unescaped(std::string& field, std::string_view part, bool plus_is_blank) {
  if (part.size() > SHORT_PART) {
    field = unescape(part, plus_is_blank);
    return;
  }
  std::array<char, SHORT_PART> buffer;
  bool high = false;
  const std::string_view out(buffer.data(), unescape_to(part, plus_is_blank, buffer.data(), high));
  if (high && !text::is_valid_utf8(out)) {
    field = text::utf8_lossy(out);
  } else {
    put(field, out);
  }
}

// The bytes a scan of a link stops at: those of SET and every byte up to 0x0D (the tab and
// the line breaks are among them, and the reader must see those wherever they are).
template <char... SET>
struct Stops {
  static constexpr bool member(unsigned char b) {
    return b <= 0x0D || ((b == static_cast<unsigned char>(SET)) || ...);
  }

  // For the vector lookups: a byte stops when the bits its low half and its high half give
  // share one. Each high half that holds stops has its own bit, set in the low halves of its
  // stops; none above 0x7F does.
  struct Tables {
    std::array<std::uint8_t, 16> low{}, high{};
  };
  static constexpr Tables TABLES = [] {
    Tables t;
    std::uint8_t next_bit = 1;
    for (unsigned h = 0; h < 8; ++h) {
      std::uint8_t bit = 0;
      for (unsigned l = 0; l < 16; ++l) {
        if (!member(static_cast<unsigned char>(h << 4 | l))) continue;
        if (bit == 0) {
          bit = next_bit;
          next_bit = static_cast<std::uint8_t>(next_bit << 1);
        }
        t.low[l] = static_cast<std::uint8_t>(t.low[l] | bit);
      }
      t.high[h] = bit;
    }
    return t;
  }();
  static_assert(sizeof...(SET) <= 7, "one bit for each high half that holds a stop");
};

// How the scans of one instruction set look at a block of text: the bits of the stops S
// among its SIZE bytes. Each holds what its lookups need, set up once per scan. The vector
// forms are compiled into the functions of their set below; the scalar one is their twin.
template <class S>
struct ScalarBlocks {
  static constexpr size_t SIZE = 16;
  static constexpr simd::Level LEVEL = simd::Level::Scalar;

  static std::uint32_t some(const char* p, size_t n) {
    std::uint32_t bits = 0;
    for (size_t i = 0; i < n; ++i) bits |= S::member(static_cast<unsigned char>(p[i])) ? 1U << i : 0U;
    return bits;
  }
  std::uint32_t block(const char* p) const { return some(p, SIZE); }
};

#if ORVELVPN_X86_SIMD
// One comparison for each stop.
template <class S>
struct Sse2Blocks : ScalarBlocks<S> {
  static constexpr simd::Level LEVEL = simd::Level::Sse2;

  std::uint32_t block(const char* p) const { return compare(p, static_cast<const S*>(nullptr)); }

 private:
  template <char... SET>
  static std::uint32_t compare(const char* p, const Stops<SET...>* /*stops*/) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x0D)), v);
    ((hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(SET)))), ...);
    return static_cast<std::uint32_t>(_mm_movemask_epi8(hit));
  }
};

// Two table lookups, whatever the stops.
template <class S>
struct Ssse3Blocks : ScalarBlocks<S> {
  static constexpr simd::Level LEVEL = simd::Level::Ssse3;

  ORVELVPN_TARGET("ssse3")
  Ssse3Blocks()
      : low(_mm_loadu_si128(reinterpret_cast<const __m128i*>(S::TABLES.low.data()))),
        high(_mm_loadu_si128(reinterpret_cast<const __m128i*>(S::TABLES.high.data()))) {}

  ORVELVPN_TARGET("ssse3") std::uint32_t block(const char* p) const {
    const __m128i nibble = _mm_set1_epi8(0x0F);
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i bits = _mm_and_si128(_mm_shuffle_epi8(low, _mm_and_si128(v, nibble)),
                                       _mm_shuffle_epi8(high, _mm_and_si128(_mm_srli_epi16(v, 4), nibble)));
    return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bits, _mm_setzero_si128()))) ^ 0xFFFFU;
  }

  __m128i low, high;
};

// The same thirty-two bytes at a time; a shorter text takes the sixteen-byte form.
template <class S>
struct Avx2Blocks {
  static constexpr size_t SIZE = 32;
  static constexpr simd::Level LEVEL = simd::Level::Avx2;

  ORVELVPN_TARGET("avx2")
  Avx2Blocks() : low(_mm256_broadcastsi128_si256(half.low)), high(_mm256_broadcastsi128_si256(half.high)) {}

  ORVELVPN_TARGET("avx2") std::uint32_t some(const char* p, size_t n) const {
    if (n < 16) return ScalarBlocks<S>::some(p, n);
    return half.block(p) | half.block(p + n - 16) << (n - 16);
  }
  ORVELVPN_TARGET("avx2") std::uint32_t block(const char* p) const {
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i bits =
        _mm256_and_si256(_mm256_shuffle_epi8(low, _mm256_and_si256(v, nibble)),
                         _mm256_shuffle_epi8(high, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble)));
    return ~static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(bits, _mm256_setzero_si256())));
  }

  Ssse3Blocks<S> half;
  __m256i low, high;
};
#endif

// The places of the stops S in s from a place on, in order, a block at a time.
template <template <class> class B, class S>
class Hits {
 public:
  ORVELVPN_INLINE Hits(std::string_view s, size_t from) : s_(s) { load(from); }

  // The next place, or s.size() when there is none left.
  ORVELVPN_INLINE size_t next() {
    while (bits_ == 0) {
      if (last_) return s_.size();
      load(block_ + SIZE);
    }
    const size_t at = block_ + static_cast<size_t>(std::countr_zero(bits_));
    bits_ &= bits_ - 1;
    return at;
  }

 private:
  static constexpr size_t SIZE = B<S>::SIZE;

  ORVELVPN_INLINE void load(size_t from) {
    const size_t n = s_.size();
    if (from + SIZE < n) {
      block_ = from;
      bits_ = blocks_.block(s_.data() + from);
      return;
    }
    // The last block ends with the text; places before from are already seen.
    last_ = true;
    if (from >= n) {
      bits_ = 0;
    } else if (n < SIZE) {
      block_ = 0;
      bits_ = blocks_.some(s_.data(), n) & ~((1U << from) - 1);
    } else {
      block_ = n - SIZE;
      bits_ = blocks_.block(s_.data() + block_) & ~((1U << (from - block_)) - 1);
    }
  }

  B<S> blocks_;
  std::string_view s_;
  size_t block_ = 0;
  std::uint32_t bits_ = 0;
  bool last_ = false;
};

bool is_break(char c) { return c == '\t' || c == '\r' || c == '\n'; }

// A part of a link as it stands there, and whether it holds escapes to decode.
struct Raw {
  const char* data = nullptr;
  size_t size = 0;
  bool escaped = false;

  std::string_view view() const { return {data, size}; }
  // Given: present with a value. A value decodes to empty text only when it is empty.
  bool given() const { return size != 0; }
};

// The same, kept small while many links wait for their records: its place in the text
// after "vless://", its length, and the escapes in the top bit.
class Place {
 public:
  static constexpr size_t MOST = (size_t{1} << 31) - 1;  // the longest text a place can be in

  Place() = default;
  Place(size_t at, size_t size, bool escaped)
      : at_(static_cast<std::uint32_t>(at)),
        size_(static_cast<std::uint32_t>(size) | (escaped ? ESCAPED : 0U)) {}

  Raw in(const char* base) const {
    return {base + at_, static_cast<size_t>(size_ & ~ESCAPED), (size_ & ESCAPED) != 0};
  }

 private:
  static constexpr std::uint32_t ESCAPED = 1U << 31;
  std::uint32_t at_ = 0;
  std::uint32_t size_ = 0;
};

constexpr int NOT_KEPT = -1;

// One link read in one pass, its parts left undecoded: a tunnel that is not kept costs
// little, and a kept one is decoded straight into its record. The parts are places in the
// link after "vless://", or in a copy the caller keeps.
// Its size stays as it is: each link clears one, and a larger one is cleared by a string
// instruction that is slow to start on some CPUs (a third more wall time for short links).
struct LinkFields {
  const char* base = nullptr;
  // The fragment ends the link: without one, it is empty at the link's end.
  Place uuid, host, fragment;
  std::array<Place, PARAM_COUNT> params;  // the last piece of each parameter
  int port = DEFAULT_PORT;
  int priority = NOT_KEPT;  // _profile_priority of a supported tunnel

  Raw operator[](Param param) const { return params[static_cast<size_t>(param)].in(base); }
  // The end of the link read.
  const char* end() const {
    const Raw last = fragment.in(base);
    return last.data + last.size;
  }
};

// Texts that links were read from when the links themselves would not do: made valid, or
// without tabs and line breaks. Stable, and free while empty.
using Copies = std::forward_list<std::string>;

// Which of the words (lower case) the lower case of the value, or of the fallback when it is
// not given, is; -1 for none. Without building it when the value is plain ASCII.
template <size_t... N>
ORVELVPN_INLINE int lowered_among(const Raw& value, std::string_view fallback, const char (&... words)[N]) {
  // The words' lengths are known, so each comparison is made inline.
  auto index_of = [&](std::string_view built) {
    int index = 0, found = -1;
    ((found = found < 0 && built.size() == N - 1 && is(built, words) ? index : found, ++index), ...);
    return found;
  };
  if (!value.given()) return index_of(fallback);  // a lower-case word already
  const std::string_view text = value.view();
  // Links nearly always give the word as it is.
  if (!value.escaped) {
    const int exact = index_of(text);
    if (exact >= 0) return exact;
  }
  bool plain = !value.escaped;
  for (size_t k = 0; plain && k < text.size(); ++k) plain = static_cast<unsigned char>(text[k]) < 0x80;
  if (!plain) return index_of(lowered(value.escaped ? unescape(text, true) : std::string(text)));
  int index = 0, found = -1;
  ((found = found < 0 && ascii_lower_equals(text, words) ? index : found, ++index), ...);
  return found;
}

// The query value decoded.
std::string decoded(const Raw& value) {
  return value.escaped ? unescape(value.view(), true) : std::string(value.view());
}

// Writes a query value, decoded, into a field of a fresh record; limit: as for put_short.
void put_value(std::string& field, const Raw& value, const char* limit) {
  if (value.escaped) {
    put_unescaped(field, value.view(), true);
  } else {
    put_short(field, value.view(), limit);
  }
}

// The split of an authority that holds a bracket: the bracketed address, its port after the
// closing bracket. Throws on an unbalanced bracket. An authority without one gives the same
// split through the scan in read_parts (the fuzz target compares the two).
void split_bracketed(std::string_view authority, std::string_view& uuid, std::string_view& host,
                     std::string_view& port_text) {
  const auto parts = url::split_authority(authority, url::Brackets::anywhere);
  if (!parts) reject_link("Неверная ссылка: непарная квадратная скобка в адресе сервера");
  uuid = parts->user;
  host = parts->host;
  port_text = parts->port;
}

// Reads what follows "vless://" into f, each stretch of it scanned once. False when it holds a
// tab or a line break, which must go before it is read.
template <template <class> class B>
ORVELVPN_INLINE bool read_parts(std::string_view view, LinkFields& f) {
  constexpr size_t NONE = std::string_view::npos;
  const size_t n = view.size();

  // The authority runs to the first "/", "?" or "#". Its uuid is its user part (up to the
  // last "@") up to the first ":"; the port follows the first ":" after that "@".
  size_t at = NONE, first_colon = NONE, host_colon = NONE;
  bool bracket = false;
  size_t i = 0;
  char c = 0;
  for (Hits<B, Stops<'@', ':', '[', ']', '/', '?', '#'>> hits(view, 0);;) {
    i = hits.next();
    if (i == n) {
      c = 0;
      break;
    }
    c = view[i];
    if (c == '@') {
      at = i;
      host_colon = NONE;
    } else if (c == ':') {
      if (first_colon == NONE) first_colon = i;
      if (host_colon == NONE) host_colon = i;
    } else if (c == '[' || c == ']') {
      bracket = true;
    } else if (c == '/' || c == '?' || c == '#') {
      break;
    } else if (is_break(c)) {
      return false;
    }
  }
  const std::string_view authority = view.substr(0, i);
  std::string_view uuid, host, port_text;
  if (bracket) {
    split_bracketed(authority, uuid, host, port_text);
  } else {
    size_t host_start = 0;
    if (at != NONE) {
      uuid = authority.substr(0, std::min(first_colon, at));
      host_start = at + 1;
    }
    host = authority.substr(host_start, std::min(host_colon, authority.size()) - host_start);
    if (host_colon != NONE) port_text = authority.substr(host_colon + 1);
  }
  f.port = parse_port(port_text);
  // Lower-casing leaves no text empty that was not.
  if (uuid.empty() || host.empty()) reject_link("В ссылке не найден сервер или UUID");
  f.base = view.data();
  f.uuid = Place(static_cast<size_t>(uuid.data() - view.data()), uuid.size(), false);
  f.host = Place(static_cast<size_t>(host.data() - view.data()), host.size(), false);

  // A path before the query is passed over.
  if (c == '/') {
    for (Hits<B, Stops<'?', '#'>> hits(view, i + 1);;) {
      i = hits.next();
      if (i == n) {
        c = 0;
        break;
      }
      c = view[i];
      if (c == '?' || c == '#') break;
      if (is_break(c)) return false;
    }
  }

  // The query's pieces, split at "&", each at its first "="; a repeated key's last piece
  // counts. Values are decoded only when a kept tunnel takes them.
  if (c == '?') {
    size_t start = i + 1, eq = NONE;
    bool key_escaped = false, value_escaped = false;
    for (Hits<B, Stops<'&', '=', '%', '+', '#'>> hits(view, start);;) {
      i = hits.next();
      c = i == n ? '&' : view[i];
      if (c == '=') {
        if (eq == NONE) eq = i;
      } else if (c == '%' || c == '+') {
        (eq == NONE ? key_escaped : value_escaped) = true;
      } else if (c == '&' || c == '#') {
        if (i > start) {
          const std::string_view key(view.data() + start, std::min(eq, i) - start);
          const Param param = key_escaped ? classify_escaped(key) : classify(key);
          if (param != Param::Other) {
            f.params[static_cast<size_t>(param)] =
                eq == NONE ? Place() : Place(eq + 1, i - eq - 1, value_escaped);
          }
        }
        if (i == n) {
          c = 0;
          break;
        }
        if (c == '#') break;
        start = i + 1;
        eq = NONE;
        key_escaped = value_escaped = false;
      } else if (is_break(c)) {
        return false;
      }
    }
  }

  if (c == '#') {
    // Up to its first escape; after that only a tab or a line break matters (a name written
    // in escapes holds one every three bytes).
    bool escaped = false;
    size_t k = i + 1;
    for (Hits<B, Stops<'%'>> hits(view, k);;) {
      k = hits.next();
      if (k == n) break;
      if (view[k] == '%') {
        escaped = true;
        break;
      }
      if (is_break(view[k])) return false;
    }
    if (escaped) {
      for (Hits<B, Stops<>> hits(view, k + 1);;) {
        const size_t b = hits.next();
        if (b == n) break;
        if (is_break(view[b])) return false;
      }
    }
    f.fragment = Place(i + 1, n - i - 1, escaped);
  } else {
    f.fragment = Place(n, 0, false);
  }
  return true;
}

// Reads one link; throws like parse_vless_link. valid_utf8: the text it comes from is known
// to be valid UTF-8, so the link need not be checked again.
template <template <class> class B>
ORVELVPN_INLINE void read_link(std::string_view link, bool valid_utf8, LinkFields& f, Copies& copies) {
  // Every later step reads valid UTF-8: an invalid link is made valid once, here.
  std::string_view trimmed = detail::trimmed(link);
  if (!valid_utf8 && !text::detail::_is_valid_utf8(trimmed, B<Stops<>>::LEVEL)) {
    trimmed = copies.emplace_front(text::utf8_lossy(trimmed));
  }
  if (!trimmed.starts_with(SCHEME)) reject_link("Поддерживаются только vless:// ссылки");
  const std::string_view view = trimmed.substr(SCHEME.size());
  if (view.size() > Place::MOST) reject_link("Неверная ссылка: ссылка длиннее 2 ГБ");
  if (!read_parts<B>(view, f)) {
    f = LinkFields{};
    read_parts<B>(copies.emplace_front(remove_tabs_and_breaks(view)), f);
  }

  // The rules of _is_supported_profile and _profile_priority, read from the query without
  // decoding it: most links of a large subscription are decided here.
  auto given = [&](Param param) { return f[param].given(); };
  const int security = lowered_among(f[Param::Security], "none", "tls", "reality");
  if (security == 0) {
    f.priority = lowered_among(f[Param::Type], "tcp", "ws") == 0 ? 0 : NOT_KEPT;
  } else if (security == 1) {
    const bool keyed =
        (given(Param::Pbk) || given(Param::PublicKey)) && (given(Param::Sid) || given(Param::ShortId));
    const Raw flow = f[Param::Flow];
    const bool known_flow = !flow.given() || decoded(flow) == detail::VISION_FLOW;
    f.priority = keyed && known_flow && lowered_among(f[Param::Type], "tcp", "tcp") == 0 ? 1 : NOT_KEPT;
  }
}

// The path: "path" decoded as a query value, or "/"; and decoded once more, since links carry
// it encoded twice ("%252F" is "/").
void put_path(std::string& field, const Raw& value) {
  // Without an escape (the "/" it falls back to included) there is nothing to decode twice.
  if (!value.given()) {
    put(field, "/");
    return;
  }
  if (!value.escaped) {
    put(field, value.view());
    return;
  }
  std::string_view once;
  std::array<char, SHORT_PART> buffer;
  std::string storage;
  if (value.size <= SHORT_PART) {
    bool high = false;
    once = std::string_view(buffer.data(), unescape_to(value.view(), true, buffer.data(), high));
    if (high && !text::is_valid_utf8(once)) once = storage = text::utf8_lossy(once);
  } else {
    once = storage = unescape(value.view(), true);
  }
  if (once.find('%') == std::string_view::npos) {
    put(field, once);
  } else {
    put_unescaped(field, once, false);
  }
}

// The first of the parameters that is given, or nothing.
std::optional<Raw> first_given(const LinkFields& f, std::initializer_list<Param> params) {
  for (Param param : params) {
    const Raw value = f[param];
    if (value.given()) return value;
  }
  return std::nullopt;
}

// Fills a fresh record with the whole tunnel. Each field is written once, straight from the
// link where nothing needs decoding.
ORVELVPN_FLATTEN void fill(const LinkFields& f, VlessProfile& p) {
  // A kept tunnel's two words are known from its priority.
  if (f.priority == 0) {
    put(p.security, "tls");
    put(p.transport, "ws");
  } else if (f.priority == 1) {
    put(p.security, "reality");
    put(p.transport, "tcp");
  } else {
    const Raw security = f[Param::Security];
    const Raw type = f[Param::Type];
    p.security = lowered(security.given() ? decoded(security) : std::string("none"));
    p.transport = lowered(type.given() ? decoded(type) : std::string("tcp"));
  }
  put_short(p.server, f.host.in(f.base).view(), f.end());
  lower_in_place(p.server);
  const Raw fragment = f.fragment.in(f.base);
  if (fragment.escaped) {
    put_unescaped(p.name, fragment.view(), false);
  } else {
    put(p.name, fragment.view());
  }
  // A kept tunnel's words are known from its priority, without comparing texts.
  const bool reality = f.priority == 1 || (f.priority == NOT_KEPT && p.security == "reality");
  const bool ws = f.priority == 0 || (f.priority == NOT_KEPT && p.transport == "ws");
  if (p.name.empty()) put(p.name, reality ? "REALITY" : ws ? "WSS" : "VLESS");
  put(p.uuid, f.uuid.in(f.base).view());
  // A fresh field is empty already: an empty fallback writes nothing.
  auto put_first = [&](std::string& field, std::initializer_list<Param> params, std::string_view fallback) {
    if (const std::optional<Raw> value = first_given(f, params)) {
      put_value(field, *value, f.end());
    } else if (!fallback.empty()) {
      put(field, fallback);
    }
  };
  put_first(p.sni, {Param::Sni, Param::ServerName, Param::Host}, p.server);
  put_first(p.public_key, {Param::Pbk, Param::PublicKey}, "");
  put_first(p.short_id, {Param::Sid, Param::ShortId}, "");
  put_path(p.ws_path, f[Param::Path]);
  put_first(p.ws_host, {Param::Host}, p.server);
  // Vision does not run over WebSocket: such a link's flow means nothing.
  if (!ws) put_first(p.flow, {Param::Flow}, "");
  p.port = f.port;
}

// The kept links of some links, read in order, with what they need to outlive the read.
struct ReadPart {
  std::vector<LinkFields> kept;
  size_t first = 0;  // kept links of priority 0
  Copies copies;
};

// all: every link is kept, supported or not (for parse_vless_link).
template <template <class> class B>
ORVELVPN_INLINE void read_part(const std::string_view* begin, const std::string_view* end, bool valid_utf8,
                               bool all, ReadPart& part) {
  part.kept.reserve(static_cast<size_t>(end - begin));
  for (const std::string_view* link = begin; link != end; ++link) {
    LinkFields f;
    read_link<B>(*link, valid_utf8, f, part.copies);
    if (f.priority == NOT_KEPT && !all) continue;
    part.first += f.priority == 0 ? 1 : 0;
    part.kept.push_back(f);
  }
}

// The reader of each instruction set, compiled for its own.
using PartReader = void (*)(const std::string_view*, const std::string_view*, bool, bool, ReadPart&);

void read_part_scalar(const std::string_view* begin, const std::string_view* end, bool valid_utf8, bool all,
                      ReadPart& part) {
  read_part<ScalarBlocks>(begin, end, valid_utf8, all, part);
}

#if ORVELVPN_X86_SIMD
void read_part_sse2(const std::string_view* begin, const std::string_view* end, bool valid_utf8, bool all,
                    ReadPart& part) {
  read_part<Sse2Blocks>(begin, end, valid_utf8, all, part);
}

ORVELVPN_TARGET("ssse3")
void read_part_ssse3(const std::string_view* begin, const std::string_view* end, bool valid_utf8, bool all,
                     ReadPart& part) {
  read_part<Ssse3Blocks>(begin, end, valid_utf8, all, part);
}

ORVELVPN_TARGET("avx2")
void read_part_avx2(const std::string_view* begin, const std::string_view* end, bool valid_utf8, bool all,
                    ReadPart& part) {
  read_part<Avx2Blocks>(begin, end, valid_utf8, all, part);
}
#endif

PartReader part_reader(simd::Level level) {
#if ORVELVPN_X86_SIMD
  if (level >= simd::Level::Avx2) return read_part_avx2;
  if (level >= simd::Level::Ssse3) return read_part_ssse3;
  if (level >= simd::Level::Sse2) return read_part_sse2;
#else
  (void)level;
#endif
  return read_part_scalar;
}

}  // namespace

VlessProfile parse_vless_link(std::string_view link) { return detail::_parse_vless_link(link, simd::best()); }

// --- LinkPart: what the selection of tunnels reads links with -----------------------

struct LinkPart::State {
  ReadPart part;
};

LinkPart::LinkPart() : state_(std::make_unique<State>()) {}
LinkPart::~LinkPart() = default;
LinkPart::LinkPart(LinkPart&&) noexcept = default;
LinkPart& LinkPart::operator=(LinkPart&&) noexcept = default;

void LinkPart::read(const std::string_view* begin, const std::string_view* end, bool valid_utf8,
                    simd::Level level) {
  part_reader(level)(begin, end, valid_utf8, false, state_->part);
}

std::size_t LinkPart::kept() const { return state_->part.kept.size(); }
std::size_t LinkPart::first() const { return state_->part.first; }

void LinkPart::fill_into(std::vector<VlessProfile>& tunnels, std::size_t first_at, std::size_t second_at) {
  ReadPart& part = state_->part;
  for (const LinkFields& f : part.kept) fill(f, tunnels[f.priority == 0 ? first_at++ : second_at++]);
  // Freed as it goes, so the parts and the list are not all held at once.
  std::vector<LinkFields>().swap(part.kept);
  part.copies.clear();
}

namespace detail {

VlessProfile _parse_vless_link(std::string_view link, simd::Level level) {
  ReadPart part;
  part_reader(level)(&link, &link + 1, false, true, part);
  VlessProfile p;
  fill(part.kept.front(), p);
  return p;
}

}  // namespace detail

std::string mask_link(std::string_view s) {
  constexpr size_t STRETCH = 36;
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    bool match = s.size() - i >= STRETCH && s[i + 8] == '-';
    for (size_t k = 0; match && k < 8; ++k) match = text::is_hex_digit(s[i + k]);
    for (size_t k = 9; match && k < STRETCH; ++k) match = text::is_hex_digit(s[i + k]) || s[i + k] == '-';
    if (match) {
      out.append(s.substr(i, 8));
      out += "-****-****-****-************";
      i += STRETCH;
    } else {
      out += s[i++];
    }
  }
  return out;
}

namespace detail {

QueryMap _parse_qs(std::string_view query) {
  // Read as a link's query is: the text made valid first.
  const std::string valid = text::utf8_lossy(query);
  const std::string_view q = valid;
  QueryMap qs;
  for (size_t start = 0; start <= q.size();) {
    const size_t amp = std::min(q.find('&', start), q.size());
    const std::string_view piece = q.substr(start, amp - start);
    if (!piece.empty()) {
      const size_t eq = piece.find('=');
      qs[unescape(piece.substr(0, eq), true)] =
          eq == std::string_view::npos ? std::string() : unescape(piece.substr(eq + 1), true);
    }
    start = amp + 1;
  }
  return qs;
}

bool _is_supported_profile(const VlessProfile& p) {
  if (p.security == "tls") return p.transport == "ws";
  if (p.security == "reality") {
    return (p.transport == "tcp" || p.transport.empty()) && !p.public_key.empty() && !p.short_id.empty() &&
           (p.flow.empty() || p.flow == VISION_FLOW);
  }
  return false;
}

int _profile_priority(const VlessProfile& p) {
  if (p.security == "tls" && p.transport == "ws") return 0;
  if (p.security == "reality") return 1;
  return 2;
}

}  // namespace detail

}  // namespace orvelvpn::profile
