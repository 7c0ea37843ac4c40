// The decode of a large subscription body, done in parts on several threads, against the
// serial rule read straight from its description. The body is base64 of two or three of the
// decode's 64 KiB parts with the input set into it; the first four bytes say where and how
// long it is. No larger: a run's time goes into the threads' shared coverage counters, so
// every part more costs speed and finds nothing two boundaries do not.
#include <cstdint>
#include <string>

#include "common/text.hpp"
#include "fuzz_support.hpp"
#include "profile/access_internal.hpp"

using namespace orvelvpn;

namespace {

constexpr std::size_t PART_SIZE = 64 * 1024;
constexpr std::size_t THREADS = 2;

bool has_vless_line(std::string_view s) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i < s.size() && s[i] != '\r' && s[i] != '\n') continue;
    if (text::trim_view(s.substr(start, i - start)).starts_with("vless://")) return true;
    start = i + 1;
  }
  return false;
}

int alphabet_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The code point of valid UTF-8 at s[i]; advances i.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t c = n == 1 ? b : b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) c = c << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n;
  return c;
}

std::string serial_decode(std::string_view body) {
  const std::string t = text::trim(text::utf8_lossy(body));
  std::string c;  // T without white space; ASCII, or T is the result
  for (std::size_t i = 0; i < t.size();) {
    const char32_t ch = next_code_point(t, i);
    if (text::is_white_space(ch)) continue;
    if (ch >= 0x80) return t;
    c += static_cast<char>(ch);
  }
  c.append((4 - c.size() % 4) % 4, '=');

  std::string out;
  std::uint32_t bits = 0;
  int data = 0;
  int padding = 0;
  bool ended = false;
  for (std::size_t i = 0; i < c.size() && !ended; ++i) {
    const int v = alphabet_value(c[i]);
    if (v >= 0) {
      bits = bits << 6 | static_cast<std::uint32_t>(v);
      padding = 0;
      if (++data == 4) {
        out += static_cast<char>(bits >> 16 & 0xFF);
        out += static_cast<char>(bits >> 8 & 0xFF);
        out += static_cast<char>(bits & 0xFF);
        bits = 0;
        data = 0;
      }
    } else if (c[i] == '=') {
      ++padding;
      if (data == 3) {
        out += static_cast<char>(bits >> 10 & 0xFF);
        out += static_cast<char>(bits >> 2 & 0xFF);
        ended = true;
      } else if (data == 2 && padding == 2) {
        out += static_cast<char>(bits >> 4 & 0xFF);
        ended = true;
      }
    }
  }
  if (!ended && data != 0) return t;
  std::string decoded = text::utf8_lossy(out);
  // The program's guard: a plain subscription whose query strings end the pass stays text.
  if (!has_vless_line(decoded) && has_vless_line(t)) return t;
  return decoded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::size_t shape = std::size_t{data[0]} << 8 | data[1];
  const std::size_t length = (shape & 0x1000 ? 3 : 2) * PART_SIZE + shape % 4096;
  const std::size_t at = (std::size_t{data[2]} << 8 | data[3]) * length / 65536;
  const std::string_view own = fuzz::as_text(data + 4, size - 4);

  std::string body;
  body.reserve(length + own.size());
  for (std::size_t i = 0; body.size() < at; ++i) body += "QUJD"[i % 4];
  body += own;
  for (std::size_t i = 0; body.size() < length + own.size(); ++i) body += "QUJD"[i % 4];
  const std::string expected = serial_decode(body);
  fuzz::check(profile::_decode_subscription_body(body, THREADS) == expected,
              "the decode in parts gives what the serial rule gives");
  fuzz::check(profile::_decode_subscription_body(body) == expected,
              "the decode on the threads the machine allows gives what the serial rule gives");
  return 0;
}
