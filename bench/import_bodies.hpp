/*
 * Builds large link lists from a fixed random seed, cuts and encodes them into test bodies, and
 * runs the import's steps on a body already in memory. Data goes from make_links through fitting
 * and encoded into the table of shapes, whose entries hold functions, so a body is built only when
 * body_of is first asked for it. Lists and bodies then stay in function-local statics until the
 * process ends; fetch a body before starting a clock, since the first request pays for making it.
 * after_transfer and after_transfer_serial take the same body, so their times can be compared.
 */
#pragma once

// Subscription bodies of every shape the import meets, up to the download limit, and the
// work the import does with one after the transfer. Shared by the import benchmarks.
#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "profile/access_internal.hpp"
#include "profile/links.hpp"
#include "profile/links_internal.hpp"
#include "support/base64.hpp"

namespace orvelvpn::bench {

inline constexpr std::size_t BODY_LIMIT = 2'000'000;

// Works on UTF-8 bytes, not characters: "Г" (D0 93) becomes "%D0%93" and a space "%20". The loop
// variable must be unsigned, or bytes from 0x80 up would give negative indexes into hex.
inline std::string percent_encode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Links the way a subscription carries them: mostly WSS and REALITY, about a quarter that
// the program cannot use, names in Cyrillic (mostly raw, now and then percent-encoded).
// With long_names, each name carries a description of a few hundred bytes.
inline std::vector<std::string> make_links(bool long_names) {
  const std::vector<std::string> cities = {"Германия", "Финляндия", "Россия", "Нидерланды", "Швеция"};
  const std::vector<std::string> words = {"премиум",         "выделенный", "канал",    "10 Гбит/с",  "резерв",
                                          "без ограничений", "игровой",    "стриминг", "(основной)", "№2"};
  // The fixed seed gives each run of a build the same links. An rng() call added or removed below
  // changes all the links after it.
  std::mt19937 rng(42);
  auto hex = [&](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "0123456789abcdef"[rng() % 16];
    return out;
  };
  std::vector<std::string> out;
  for (std::size_t size = 0; size < BODY_LIMIT;) {
    const std::string uuid = hex(8) + "-" + hex(4) + "-" + hex(4) + "-" + hex(4) + "-" + hex(12);
    const std::string host = "s" + std::to_string(rng() % 900 + 100) + ".example";
    std::string name = cities[rng() % cities.size()] + " " + std::to_string(out.size() + 1);
    if (long_names) {
      for (std::size_t n = 20 + rng() % 20; n > 0; --n) name += " " + words[rng() % words.size()];
    }
    const std::string fragment = rng() % 8 == 0 ? percent_encode(name) : name;
    const std::string head = "vless://" + uuid + "@" + host;
    // Of 25 values, 0-2 give grpc without security and 3-5 REALITY without a sid: 6 in 25, or 24%,
    // are the unusable quarter. WSS gets 9 (36%) and complete REALITY links 10 (40%).
    const unsigned kind = rng() % 25;
    std::string link;
    if (kind < 3) {
      link = head + ":80?security=none&type=grpc#" + fragment;
    } else if (kind < 6) {
      link = head + ":443?security=reality&sni=ya.example&pbk=" + hex(43) + "&type=tcp#" + fragment;
    } else if (kind < 15) {
      link = head + ":443?security=tls&sni=" + host + "&type=ws&path=%2F" + hex(6) + "#" + fragment;
    } else {
      link = head + ":443?security=reality&sni=ya.example&pbk=" + hex(43) + "&sid=" + hex(8) + "&type=tcp#" +
             fragment;
    }
    // The 2 allows for the longest line end in use, CRLF, so the list can fill even a plain body.
    // The size is read before the move below empties the link.
    size += link.size() + 2;
    out.push_back(std::move(link));
  }
  return out;
}

inline const std::vector<std::string>& realistic_links() {
  static const std::vector<std::string> links = make_links(false);
  return links;
}

inline const std::vector<std::string>& long_name_links() {
  static const std::vector<std::string> links = make_links(true);
  return links;
}

enum class Encoding { plain, base64_one_line, base64_76col };

// Must agree exactly with what encoded() produces, because fitting() relies on it to stay within
// the limit. For 100 bytes of text, base64 takes 34 * 4 = 136, and 76-column lines add 2 line
// feeds, making 138.
inline std::size_t encoded_size(std::size_t text_size, Encoding encoding) {
  const std::size_t b64 = (text_size + 2) / 3 * 4;
  switch (encoding) {
    case Encoding::plain:
      return text_size;
    case Encoding::base64_one_line:
      return b64;
    case Encoding::base64_76col:
      return b64 + (b64 + 75) / 76;
  }
  return text_size;
}

inline std::string encoded(const std::string& text, Encoding encoding) {
  if (encoding == Encoding::plain) return text;
  const std::string b64 = test::base64(text);
  if (encoding == Encoding::base64_one_line) return b64;
  std::string out;
  out.reserve(encoded_size(text.size(), encoding));
  // append stops at the end of b64, so the last line may be shorter, but it too ends with a line
  // feed.
  for (std::size_t i = 0; i < b64.size(); i += 76) out.append(b64, i, 76).push_back('\n');
  return out;
}

// The most links, in order, whose body still fits the limit.
inline std::string fitting(const std::vector<std::string>& links, Encoding encoding, const std::string& eol,
                           std::size_t limit = BODY_LIMIT) {
  std::size_t n = 0, text_size = 0;
  // Measures the whole text each time, since base64 rounds up once for the body and not per link.
  // It stops at the first link that does not fit. With 76 columns and the full limit, up to
  // 1,480,518 bytes of text fit: 1,974,024 of base64 plus 25,974 line feeds is 1,999,998.
  while (n < links.size() && encoded_size(text_size + links[n].size() + eol.size(), encoding) <= limit) {
    text_size += links[n++].size() + eol.size();
  }
  std::string text;
  text.reserve(text_size);
  for (std::size_t i = 0; i < n; ++i) text.append(links[i]).append(eol);
  return encoded(text, encoding);
}

// Whole pieces only, so the result may fall short of size: 12-byte pieces reach 1,999,992 of
// 2,000,000. An empty piece would loop forever.
inline std::string repeated(const std::string& piece, std::size_t size) {
  std::string out;
  while (out.size() + piece.size() <= size) out += piece;
  return out;
}

// The name is also the key of body_of's cache, so it must be unique. make is a plain function
// pointer, so its lambdas cannot capture.
struct Shape {
  const char* name;
  std::string (*make)();
};

// Every shape, the realistic 2 MB base64 body first.
inline const std::vector<Shape>& shapes() {
  static const std::vector<Shape> all = {
      {"base64-76col", [] { return fitting(realistic_links(), Encoding::base64_76col, "\n"); }},
      // Smaller bodies of the same kind: where threads start to pay off, or not.
      {"base64-76col-1MB",
       [] { return fitting(realistic_links(), Encoding::base64_76col, "\n", BODY_LIMIT / 2); }},
      {"base64-76col-0.5MB",
       [] { return fitting(realistic_links(), Encoding::base64_76col, "\n", BODY_LIMIT / 4); }},
      {"base64-76col-0.25MB",
       [] { return fitting(realistic_links(), Encoding::base64_76col, "\n", BODY_LIMIT / 8); }},
      {"base64-one-line", [] { return fitting(realistic_links(), Encoding::base64_one_line, "\n"); }},
      {"base64-long-names", [] { return fitting(long_name_links(), Encoding::base64_76col, "\n"); }},
      {"plain-lf", [] { return fitting(realistic_links(), Encoding::plain, "\n"); }},
      {"plain-crlf", [] { return fitting(realistic_links(), Encoding::plain, "\r\n"); }},
      {"plain-cr", [] { return fitting(realistic_links(), Encoding::plain, "\r"); }},
      {"base64-cr-pieces", [] { return test::base64(repeated("x\r", BODY_LIMIT / 4 * 3)); }},
      {"non-base64",
       [] {
         // Holds no letter, digit, '+', '/' or '=', so no byte of this body is base64 data or
         // padding.
         const std::string outside = "!\"#$%&'()*,-.:;<>?@[\\]^_`{|}~";
         std::string body;
         for (std::size_t i = 0; i < BODY_LIMIT; ++i) body += outside[i % outside.size()];
         return body;
       }},
      {"tiny-links-kept", [] { return repeated("vless://u@h?type=ws&security=tls\n", BODY_LIMIT); }},
      {"tiny-links-dropped", [] { return repeated("vless://u@h\n", BODY_LIMIT); }},
  };
  return all;
}

// The body of a shape, made once.
inline const std::string& body_of(const Shape& shape) {
  // Map nodes do not move, so references handed out earlier stay valid as more bodies are added.
  // Nothing locks the map: call this from one thread at a time.
  static std::map<std::string, std::string> made;
  auto it = made.find(shape.name);
  if (it == made.end()) it = made.emplace(shape.name, shape.make()).first;
  return it->second;
}

// What import_input does with a downloaded body; a body without a usable link fails.
inline std::optional<profile::StoredProfile> after_transfer(const std::string& body) {
  try {
    // The links are views into this string, so it must outlive them.
    const std::string text = profile::_decode_subscription_body(body);
    const auto links = profile::detail::_extract_vless_links(text);
    if (links.empty()) return std::nullopt;
    return profile::detail::_build_profile(links, "https://svc.example/sub", {}, true);
  } catch (const Error&) {
    return std::nullopt;
  }
}

// The same work on the calling thread alone.
inline std::optional<profile::StoredProfile> after_transfer_serial(const std::string& body) {
  // Passes a thread count of 1 to each stage and fills in the profile by hand instead of calling
  // _build_profile. A change to the steps there has to be mirrored here, or the serial time no
  // longer measures the same work.
  try {
    const std::string text = profile::_decode_subscription_body(body, 1);
    const auto links = profile::detail::_extract_vless_links(text, 1);
    if (links.empty()) return std::nullopt;
    profile::detail::UsableTunnels usable = profile::detail::_usable_tunnels(links, 1, true);
    if (usable.tunnels.empty()) return std::nullopt;
    profile::StoredProfile p;
    p.profiles = std::move(usable.tunnels);
    p.local_id = std::move(usable.local_id);
    p.source = profile::mask_link("https://svc.example/sub");
    return p;
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace orvelvpn::bench
