// What reports must not carry, found in text: links, tunnel credentials, and for plain HTTP
// every URL, name, address, code and personal path.
#include "report/masking.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "profile/links.hpp"

namespace orvelvpn::report {
namespace {

bool is_regex_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Replaces the quoted value of every JSON-style member `key` by `replacement`. A scanner
// rather than std::regex, whose backtracking recurses once per character of a long value.
std::string mask_member(const std::string& text, const std::string& key, const std::string& replacement) {
  const std::string quoted = "\"" + key + "\"";
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (;;) {
    const size_t hit = text.find(quoted, pos);
    if (hit == std::string::npos) break;
    size_t i = hit + quoted.size();
    while (i < text.size() && is_regex_space(text[i])) ++i;
    bool matched = false;
    if (i < text.size() && text[i] == ':') {
      ++i;
      while (i < text.size() && is_regex_space(text[i])) ++i;
      if (i < text.size() && text[i] == '"') {
        const size_t value_start = i + 1;
        const size_t close = text.find('"', value_start);
        if (close != std::string::npos && close > value_start) {
          out.append(text, pos, value_start - pos);
          out += replacement;
          out += '"';
          pos = close + 1;
          matched = true;
        }
      }
    }
    if (!matched) {
      out.append(text, pos, hit + 1 - pos);
      pos = hit + 1;
    }
  }
  out.append(text, pos, std::string::npos);
  return out;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_scheme_char(char c) { return is_alnum(c) || c == '+' || c == '-' || c == '.'; }
// Where a URL quoted in running text ends.
bool ends_url(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == '<' || c == '>' ||
         c == '`';
}
bool is_separator(char c) { return c == '/' || c == '\\'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool iequals_at(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower(text[at + i]) != lower(word[i])) return false;
  }
  return true;
}

// scheme://[user@]host[:port][/path?query#fragment] -> scheme://***/***: the user part is
// where a vless link keeps its UUID, the host and port name a server.
std::string mask_urls(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t hit = text.find("://"); hit != std::string_view::npos; hit = text.find("://", hit + 3)) {
    std::size_t start = hit;
    while (start > copied && is_scheme_char(text[start - 1])) --start;
    while (start < hit &&
           !((text[start] >= 'a' && text[start] <= 'z') || (text[start] >= 'A' && text[start] <= 'Z')))
      ++start;
    if (start == hit) continue;
    const std::size_t host = hit + 3;
    std::size_t end = host;
    while (end < text.size() && !ends_url(text[end]) && text[end] != '/' && text[end] != '?' &&
           text[end] != '#')
      ++end;
    out.append(text.substr(copied, host - copied));
    if (end > host) out += "***";
    if (end < text.size() && !ends_url(text[end])) {
      out += "/***";
      while (end < text.size() && !ends_url(text[end])) ++end;
    }
    copied = end;
    hit = end >= 3 ? end - 3 : 0;
  }
  out.append(text.substr(copied));
  return out;
}

bool is_label_char(char c) {
  return is_alnum(c) || c == '-' || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The last labels of file names the program's own texts name; no server is called so.
bool is_file_extension(std::string_view label) {
  for (std::string_view ext : {"json", "log", "exe", "dll", "pem", "txt", "ps1", "zip", "qm", "cpp", "hpp"}) {
    if (label.size() == ext.size() && iequals_at(label, 0, ext)) return true;
  }
  return false;
}

// A run of labels and dots that names a host: an IPv4 address, "localhost", or two labels
// or more whose last one holds a letter (a version number such as 1.0.58 does not).
bool names_host(std::string_view run) {
  if (run.size() == 9 && iequals_at(run, 0, "localhost")) return true;
  std::vector<std::string_view> labels;
  for (std::size_t begin = 0;;) {
    const std::size_t dot = run.find('.', begin);
    labels.push_back(run.substr(begin, dot == std::string_view::npos ? std::string_view::npos : dot - begin));
    if (dot == std::string_view::npos) break;
    begin = dot + 1;
  }
  if (labels.size() < 2) return false;
  for (std::string_view label : labels) {
    if (label.empty()) return false;
  }
  const bool numeric = std::all_of(labels.begin(), labels.end(), [](std::string_view label) {
    return label.size() <= 3 && std::all_of(label.begin(), label.end(), is_digit);
  });
  if (numeric) return labels.size() == 4;
  const std::string_view last = labels.back();
  const bool letter = std::any_of(last.begin(), last.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80;
  });
  return last.size() >= 2 && letter && !is_file_extension(last);
}

// A run of hexadecimal digits, colons and dots that is an IPv6 address: one with "::", or
// with six groups or more (a time of day has three).
bool names_ipv6(std::string_view run) {
  if (run.find("::") != std::string_view::npos) return true;
  return std::count(run.begin(), run.end(), ':') >= 5;
}

// An IPv4 address in one of the other forms the system's parser takes: four parts with
// octal ("0313") or hexadecimal ("0xcb") ones among them, a single number of 2^24 and more
// ("3405803781", "0xcb007105", "031300070405"), or two or three parts one of which is
// hexadecimal. A number of fewer digits, a version (1.0.58) or a fraction (0.05) is none.
bool names_numeric_ipv4(std::string_view run) {
  std::vector<std::string_view> parts;
  for (std::size_t begin = 0;;) {
    const std::size_t dot = run.find('.', begin);
    parts.push_back(run.substr(begin, dot == std::string_view::npos ? std::string_view::npos : dot - begin));
    if (dot == std::string_view::npos) break;
    begin = dot + 1;
  }
  if (parts.size() > 4) return false;
  bool hex_part = false, octal_part = false;
  std::vector<std::uint64_t> values;
  for (std::string_view part : parts) {
    int base = 10;
    std::string_view digits = part;
    if (part.size() > 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
      base = 16;
      digits = part.substr(2);
      hex_part = true;
    } else if (part.size() > 1 && part[0] == '0') {
      base = 8;
      digits = part.substr(1);
      octal_part = true;
    }
    if (digits.empty() || digits.size() > 12) return false;
    std::uint64_t value = 0;
    for (char c : digits) {
      const int d = is_digit(c) ? c - '0' : (lower(c) >= 'a' && lower(c) <= 'f') ? lower(c) - 'a' + 10 : 99;
      if (d >= base) return false;
      value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    }
    values.push_back(value);
  }
  // The last part fills the bytes the others leave.
  for (std::size_t k = 0; k + 1 < values.size(); ++k) {
    if (values[k] > 255) return false;
  }
  if (values.back() >= (std::uint64_t{1} << (8 * (5 - values.size())))) return false;
  if (values.size() == 4) return hex_part || octal_part;
  if (values.size() == 1) return values[0] >= (std::uint64_t{1} << 24);
  return hex_part;
}

// Every host name, IPv4 and IPv6 address in running text becomes "***", and so does the port
// after one ("host:443", "[::1]:1080") and the path after one ("host/s?token=…" becomes
// "***/***"). A name may follow a colon ("upstream:host.example", "https:host.example").
void mask_network_names(std::string& s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  std::size_t masked_end = std::string::npos;  // where the last masked address ended
  while (i < s.size()) {
    const bool boundary = i == 0 || !(is_label_char(s[i - 1]) || s[i - 1] == '.');
    if (boundary) {
      std::size_t end = i;
      while (end < s.size() && (is_hex(s[end]) || s[end] == ':' || s[end] == '.')) ++end;
      while (end > i && s[end - 1] == '.') --end;
      if (end > i && (end == s.size() || !is_label_char(s[end])) &&
          names_ipv6(std::string_view(s).substr(i, end - i)) &&
          std::string_view(s).substr(i, end - i) != "::") {
        out += "***";
        i = masked_end = end;
        continue;
      }
      end = i;
      while (end < s.size() && (is_label_char(s[end]) || s[end] == '.')) ++end;
      while (end > i && s[end - 1] == '.') --end;  // a full stop after a name
      if (end > i) {
        const std::string_view run = std::string_view(s).substr(i, end - i);
        if (names_host(run) || names_numeric_ipv4(run)) {
          out += "***";
          i = masked_end = end;
        } else {
          out.append(s, i, end - i);
          i = end;
        }
        continue;
      }
    }
    if (s[i] == ']' && masked_end == i) {
      out += ']';
      masked_end = ++i;
      continue;
    }
    if (s[i] == ':' && masked_end == i) {
      std::size_t end = i + 1;
      while (end < s.size() && is_digit(s[end])) ++end;
      if (end > i + 1 && end - i - 1 <= 5 && (end == s.size() || !is_label_char(s[end]))) {
        out += ":***";
        i = masked_end = end;
        continue;
      }
    }
    if (s[i] == '/' && masked_end == i) {
      std::size_t end = i + 1;
      while (end < s.size() && !ends_url(s[end])) ++end;
      out += end > i + 1 ? "/***" : "/";
      i = end;
      continue;
    }
    out += s[i++];
  }
  s = std::move(out);
}

// Every occurrence of each value (ASCII letters in any case) becomes "***", longest first.
void mask_values(std::string& s, std::vector<std::string> values) {
  std::sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const std::string& value : values) {
    for (std::size_t i = 0; i + value.size() <= s.size();) {
      if (iequals_at(s, i, value)) {
        s.replace(i, value.size(), "***");
        i += 3;
      } else {
        ++i;
      }
    }
  }
}

// A port number wherever it stands as a whole number.
void mask_numbers(std::string& s, const std::vector<std::string>& numbers) {
  for (const std::string& number : numbers) {
    for (std::size_t at = s.find(number); at != std::string::npos; at = s.find(number, at + 1)) {
      if ((at > 0 && is_digit(s[at - 1])) ||
          (at + number.size() < s.size() && is_digit(s[at + number.size()])))
        continue;
      s.replace(at, number.size(), "***");
    }
  }
}

// KW-XXXX-XXXX in any letter case, glued to other text or not.
void mask_access_codes(std::string& s) {
  for (std::size_t i = 0; i + 12 <= s.size(); ++i) {
    if ((s[i] != 'K' && s[i] != 'k') || (s[i + 1] != 'W' && s[i + 1] != 'w') || s[i + 2] != '-' ||
        s[i + 7] != '-')
      continue;
    bool code = true;
    for (std::size_t k : {3, 4, 5, 6, 8, 9, 10, 11}) code = code && is_alnum(s[i + k]);
    if (!code) continue;
    s.replace(i, 12, "KW-****-****");
    i += 11;
  }
}

// Every stretch of hexadecimal digits and dashes that holds a UUID's 32 digits: the first
// eight digits stay, the others become "*".
void mask_uuids(std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    if (!is_hex(s[i]) && s[i] != '-') {
      ++i;
      continue;
    }
    std::size_t end = i;
    std::size_t digits = 0;
    while (end < s.size() && (is_hex(s[end]) || s[end] == '-')) digits += is_hex(s[end++]) ? 1 : 0;
    if (digits >= 32) {
      std::size_t kept = 0;
      for (std::size_t k = i; k < end; ++k) {
        if (is_hex(s[k]) && kept++ >= 8) s[k] = '*';
      }
    }
    i = end;
  }
}

// `word` wherever it stands as a whole, in any ASCII letter case.
void mask_word(std::string& s, std::string_view word, bool (*is_part)(char)) {
  if (word.empty()) return;
  for (std::size_t i = 0; i + word.size() <= s.size(); ++i) {
    if (!iequals_at(s, i, word)) continue;
    if ((i > 0 && is_part(s[i - 1])) || (i + word.size() < s.size() && is_part(s[i + word.size()]))) continue;
    s.replace(i, word.size(), "***");
    i += 2;
  }
}

bool is_host_name_part(char c) { return is_alnum(c) || c == '-' || c == '_'; }
bool is_path_component_part(char c) { return !is_separator(c) && !ends_url(c) && c != ':'; }

// The path component after every "Users" or "home" component.
void mask_profile_components(std::string& s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!is_separator(s[i])) continue;
    for (std::string_view parent : {"users", "home"}) {
      const std::size_t name = i + 1 + parent.size();
      if (name < s.size() && is_separator(s[name]) && iequals_at(s, i + 1, parent)) {
        std::size_t end = name + 1;
        while (end < s.size() && is_path_component_part(s[end])) ++end;
        if (end > name + 1 && s.compare(name + 1, end - name - 1, "***") != 0)
          s.replace(name + 1, end - name - 1, "***");
      }
    }
  }
}

// "\/" and "\uXXXX" (a surrogate pair as one character, a lone one as U+FFFD) as JSON
// text writes them; every other backslash stays.
std::string json_unescaped(std::string_view s) {
  if (s.find('\\') == std::string_view::npos) return std::string(s);
  const auto hex4 = [&s](std::size_t at) -> std::optional<char32_t> {
    if (at + 4 > s.size()) return std::nullopt;
    char32_t value = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      if (!is_hex(s[k])) return std::nullopt;
      value = value * 16 + static_cast<char32_t>(is_digit(s[k]) ? s[k] - '0' : lower(s[k]) - 'a' + 10);
    }
    return value;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '/') {
      out += '/';
      ++i;
      continue;
    }
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'u') {
      if (const auto unit = hex4(i + 2)) {
        char32_t c = *unit;
        std::size_t used = 6;
        if (c >= 0xD800 && c <= 0xDBFF) {
          const auto low =
              i + 7 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u' ? hex4(i + 8) : std::nullopt;
          if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (*low - 0xDC00);
            used = 12;
          } else {
            c = 0xFFFD;
          }
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
          c = 0xFFFD;
        }
        out += text::from_code_point(c);
        i += used - 1;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// The text with its JSON escapes and percent-encoding undone, over again while that changes
// it (a URL inside another's query is encoded twice), at most a few times: a tunnel's value
// or a host then shows whichever way it was written.
std::string unescaped(std::string_view text) {
  std::string out = text::utf8_lossy(text);
  for (int round = 0; round < 4; ++round) {
    std::string next = text::percent_decode(json_unescaped(out));
    if (next == out) break;
    out = std::move(next);
  }
  return out;
}

}  // namespace

namespace detail {

std::string _unescaped(std::string_view text) { return unescaped(text); }
void _mask_values(std::string& s, std::vector<std::string> values) { mask_values(s, std::move(values)); }
void _mask_numbers(std::string& s, const std::vector<std::string>& numbers) { mask_numbers(s, numbers); }

}  // namespace detail

std::string _masked_text(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (c == '\\') c = '/';
  out = profile::mask_link(out);
  out = mask_member(out, "uuid", "********-****-****-****-************");
  out = mask_member(out, "public_key", "***masked***");
  out = mask_member(out, "short_id", "***masked***");
  return out;
}

std::string detail::_masked_for_plain_http(std::string_view text, std::string_view hostname,
                                           std::string_view user_name) {
  // Undone escapes first, then URLs: a user part ("vless://uuid@host") goes with them.
  std::string out = mask_urls(unescaped(text));
  mask_network_names(out);
  mask_access_codes(out);
  mask_uuids(out);
  mask_word(out, hostname, is_host_name_part);
  // The user's own name, spaces and all, wherever it is a whole path component; then any
  // other name after "Users" or "home".
  for (std::size_t i = 0; !user_name.empty() && i + user_name.size() < out.size(); ++i) {
    const std::size_t end = i + 1 + user_name.size();
    if (is_separator(out[i]) && iequals_at(out, i + 1, user_name) &&
        (end == out.size() || !is_path_component_part(out[end]))) {
      out.replace(i + 1, user_name.size(), "***");
    }
  }
  mask_profile_components(out);
  return out;
}

}  // namespace orvelvpn::report
