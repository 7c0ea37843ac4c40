#include "app/error_report.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <system_error>
#include <vector>

#include "common/error.hpp"
#include "common/local_time.hpp"
#include "common/text.hpp"
#include "net/http_client.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "profile/data_files.hpp"
#include "profile/endpoints.hpp"
#include "profile/links.hpp"
#include "proxy/system_proxy.hpp"

namespace orvelvpn::app {
namespace fs = std::filesystem;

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

Json windows_proxy_object() {
  try {
    const proxy::ProxyState s = proxy::read_proxy_state();
    Json out = Json::object();
    out["proxy_enable"] = s.proxy_enable;
    out["proxy_server"] = s.proxy_server;
    out["proxy_override"] = s.proxy_override;
    out["auto_config_url"] = s.auto_config_url;
    out["auto_detect"] = s.auto_detect;
    return out;
  } catch (const std::exception& e) {
    return Json{{"error", e.what()}};
  }
}

std::string native_path(const fs::path& p) {
  std::string s = platform::path_to_utf8(p);
#ifdef _WIN32
  for (char& c : s)
    if (c == '/') c = '\\';
#endif
  return s;
}

void write_compact(const Json& value, std::string& out) {
  if (value.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first) out += ", ";
      first = false;
      out += Json(key).dump(-1, ' ', false, Json::error_handler_t::replace);
      out += ": ";
      write_compact(member, out);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ", ";
      first = false;
      write_compact(element, out);
    }
    out += ']';
  } else {
    out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

bool is_plain_http(const std::string& url) { return text::ascii_lower(url).rfind("http://", 0) == 0; }
bool is_https(const std::string& url) { return text::ascii_lower(url).rfind("https://", 0) == 0; }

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

// The log line of an endpoint that did not take the report: what failed, where, and the
// error's kind and message.
std::string failure_line(std::string_view what, const std::string& endpoint, std::string_view kind,
                         std::string_view message) {
  std::string line(what);
  line += endpoint;
  line += ": ";
  line += kind;
  line += ": ";
  line += message;
  return line;
}

}  // namespace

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

namespace {

// A file's end as characters: UTF-8 with replacement, CR LF and lone CR read as LF. Decoding
// restarts at the first byte that is not a continuation byte, exactly where a decoder reading
// the whole file would be too.
std::u32string tail_chars(const platform::FileTail& tail) {
  const std::string& bytes = tail.bytes;
  size_t skip = 0;
  if (tail.start > 0) {
    while (skip < bytes.size() && skip < 3 && (static_cast<unsigned char>(bytes[skip]) & 0xC0) == 0x80)
      ++skip;
  }
  const std::u32string chars = text::to_u32(std::string_view(bytes).substr(skip));
  std::u32string normal;
  normal.reserve(chars.size());
  for (size_t i = 0; i < chars.size(); ++i) {
    if (chars[i] == U'\r') {
      normal += U'\n';
      if (i + 1 < chars.size() && chars[i + 1] == U'\n') ++i;
    } else {
      normal += chars[i];
    }
  }
  return normal;
}

// A character takes at most four bytes, so this many bytes from the end hold the tail.
std::size_t tail_bytes(std::size_t max_chars) { return max_chars * 4 + 16; }

std::string last_chars(std::u32string chars, std::size_t max_chars) {
  if (chars.size() > max_chars) chars.erase(0, chars.size() - max_chars);
  return text::from_u32(chars);
}

}  // namespace

std::string _tail_file(const platform::FileBelow& file, std::size_t max_chars) {
  try {
    // A link on the way, a FIFO or a device in place of the file is refused, never followed
    // or waited on.
    const auto tail = platform::read_regular_file_tail(file, tail_bytes(max_chars));
    if (!tail) return "(file missing)";
    return last_chars(tail_chars(*tail), max_chars);
  } catch (const std::exception& e) {
    return std::string("(read failed: ") + e.what() + ")";
  }
}

std::string _tail_log(const platform::FileBelow& file, std::size_t max_chars) {
  std::optional<platform::FileTail> current;
  try {
    current = platform::read_regular_file_tail(file, tail_bytes(max_chars));
  } catch (const std::exception& e) {
    return std::string("(read failed: ") + e.what() + ")";
  }
  std::u32string chars = current ? tail_chars(*current) : std::u32string();
  if ((!current || current->start == 0) && chars.size() < max_chars) {
    // Short, since it was started afresh not long ago: the rest from the end of the one
    // before. That one is only the older part, so a failure to read it leaves it out.
    try {
      if (const auto previous =
              platform::read_regular_file_tail(file.previous(), tail_bytes(max_chars - chars.size()))) {
        chars = tail_chars(*previous) + chars;
      } else if (!current) {
        return "(file missing)";
      }
    } catch (const std::exception&) {
      if (!current) return "(file missing)";
    }
  }
  return last_chars(std::move(chars), max_chars);
}

Json build_error_report(const std::string& phase, const ReportError& error, const ReportContext& context) {
  profile::ensure_dirs();
  Json windows_proxy = windows_proxy_object();

  Json uuids = Json::array();
  Json profile_obj = Json::object();
  if (context.profile) {
    const auto& p = *context.profile;
    Json tunnels = Json::array();
    for (const auto& t : p.profiles) {
      if (!t.uuid.empty()) uuids.push_back(t.uuid);
      Json o = Json::object();
      o["kind"] = t.kind();
      o["server"] = t.server;
      o["port"] = t.port;
      o["security"] = t.security;
      o["transport"] = t.transport;
      o["sni"] = t.sni;
      o["ws_path"] = t.ws_path;
      o["ws_host"] = t.ws_host;
      o["uuid"] = t.uuid;
      tunnels.push_back(std::move(o));
    }
    profile_obj["local_id"] = p.local_id;
    profile_obj["label"] = p.label();
    profile_obj["source"] = p.source;
    profile_obj["profiles"] = std::move(tunnels);
  } else {
    profile_obj["status"] = "not_imported";
  }

  const std::string config_tail = _masked_text(_tail_file(profile::data_file("sing-box.json")));
  const std::string app_log_tail = _masked_text(_tail_log(profile::APP_LOG_FILE()));
  const std::string sing_box_log_tail = _masked_text(_tail_log(profile::SING_BOX_LOG_FILE()));
  const std::string fallback_log_tail =
      _masked_text(_tail_log(profile::data_file(fs::path("logs") / "ssh-fallback.log")));

  Json health = Json::object();
  for (const auto& [url, result] : context.health_results) health[url] = result;

  Json report = Json::object();
  report["app"] = "OrvelVPN";
  report["version"] = context.version;
  report["phase"] = phase;
  report["created_at"] = format_local_time("%Y-%m-%dT%H:%M:%S");
  report["local_id"] = context.profile ? context.profile->local_id : "";
  report["profile_uuids"] = std::move(uuids);
  report["error"] = {{"type", error.type}, {"message", error.message}, {"traceback", error.traceback}};
  Json system = Json::object();
  system["platform"] = context.platform;
  system["python"] = context.runtime_version;
  system["machine"] = context.machine;
  system["hostname"] = context.hostname;
  report["system"] = std::move(system);
  Json state = Json::object();
  state["connected"] = context.connected;
  state["transport"] = context.transport;
  state["core_status"] = context.core_status;
  state["health_results"] = std::move(health);
  state["last_error"] = context.last_error;
  state["auto_connect"] = context.auto_connect;
  state["selected_server"] = context.selected_server;
  state["status"] = context.status;
  state["visible_error"] = context.visible_error;
  state["windows_proxy"] = std::move(windows_proxy);
  report["state"] = std::move(state);
  Json paths = Json::object();
  paths["app_base_dir"] = native_path(context.app_base_dir);
  paths["app_data_dir"] = native_path(profile::APP_DIR());
  paths["profile_path"] = native_path(profile::PROFILE_PATH());
  paths["settings_path"] = native_path(profile::SETTINGS_PATH());
  report["paths"] = std::move(paths);
  report["profile"] = std::move(profile_obj);
  report["sing_box_config_masked"] = config_tail;
  report["app_log_masked"] = app_log_tail;
  report["sing_box_log_masked"] = sing_box_log_tail;
  report["ssh_fallback_log_masked"] = fallback_log_tail;
  return report;
}

std::string report_body(const Json& report) {
  std::string out;
  write_compact(report, out);
  return out;
}

std::string _masked_for_plain_http(std::string_view text, std::string_view hostname,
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

namespace {

constexpr const char* MASKED = "***masked***";

// The tunnel fields that name a server, an address, a port, a path or a credential.
constexpr std::string_view TUNNEL_FIELDS[] = {"server", "sni", "ws_host", "ws_path", "uuid"};
constexpr std::string_view PROXY_FIELDS[] = {"proxy_server", "proxy_override", "auto_config_url"};
constexpr std::string_view LOG_TAILS[] = {"sing_box_config_masked", "app_log_masked", "sing_box_log_masked",
                                          "ssh_fallback_log_masked"};

Json* member(Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

void mask_string(Json* value, const char* replacement = "***") {
  if (value && value->is_string() && !value->get_ref<const std::string&>().empty()) *value = replacement;
}

// What the tunnels' own fields hold, so that no other string can quote them either: each
// value, and of a path its part before the query, of a host with a port its host. Values
// shorter than three characters ("/") are everywhere and name nothing.
void known_values(const Json& tunnel, std::vector<std::string>& values, std::vector<std::string>& ports) {
  for (std::string_view key : TUNNEL_FIELDS) {
    const auto it = tunnel.find(key);
    if (it == tunnel.end() || !it->is_string()) continue;
    const std::string& value = it->get_ref<const std::string&>();
    for (const std::string& part : {value, value.substr(0, value.find_first_of("?#")),
                                    key == "ws_host" ? value.substr(0, value.rfind(':')) : std::string()}) {
      if (part.size() >= 3) values.push_back(part);
    }
  }
  if (const auto port = tunnel.find("port"); port != tunnel.end() && port->is_number_integer()) {
    const std::string number = std::to_string(port->get<long long>());
    if (number.size() >= 3) ports.push_back(number);
  }
}

}  // namespace

Json _report_for_plain_http(const Json& report) {
  // Every string, keys included, not only "uuid" and "source": an error message, the trace
  // text or a log line can quote any of them.
  std::string hostname;
  if (const auto system = report.find("system"); system != report.end() && system->is_object()) {
    if (const auto name = system->find("hostname"); name != system->end() && name->is_string())
      hostname = name->get<std::string>();
  }
  const std::string user_name = platform::path_to_utf8(platform::user_profile_dir().filename());

  Json out = report;
  // By key, what names tunnels, their servers and credentials, the proxy and the places the
  // logs went to; the document keeps its keys and its shape.
  std::vector<std::string> values, ports;
  if (Json* uuids = member(out, "profile_uuids"); uuids && uuids->is_array()) {
    for (Json& uuid : *uuids) mask_string(&uuid);
  }
  if (Json* profile = member(out, "profile")) {
    if (Json* tunnels = member(*profile, "profiles"); tunnels && tunnels->is_array()) {
      for (Json& tunnel : *tunnels) {
        if (!tunnel.is_object()) continue;
        known_values(tunnel, values, ports);
        for (std::string_view key : TUNNEL_FIELDS) mask_string(member(tunnel, key));
        if (Json* port = member(tunnel, "port"); port && port->is_number()) *port = 0;
      }
    }
  }
  if (Json* proxy = member(out, "state") ? member(*member(out, "state"), "windows_proxy") : nullptr) {
    for (std::string_view key : PROXY_FIELDS) mask_string(member(*proxy, key));
  }
  for (std::string_view key : LOG_TAILS) mask_string(member(out, key), MASKED);

  const auto mask_key = [&](const std::string& key) {
    return _masked_for_plain_http(key, hostname, user_name);
  };
  const auto mask = [&](const std::string& text) {
    // The values are looked for in the text as it reads with its escapes undone.
    std::string masked = unescaped(text);
    mask_values(masked, values);
    mask_numbers(masked, ports);
    return mask_key(masked);
  };
  std::vector<Json*> pending = {&out};
  while (!pending.empty()) {
    Json* value = pending.back();
    pending.pop_back();
    if (value->is_string()) {
      *value = mask(value->get_ref<const std::string&>());
    } else if (value->is_object()) {
      Json masked = Json::object();
      for (auto& [key, item] : value->items()) {
        std::string name = mask_key(key);
        // Two keys that mask alike both stay.
        for (int n = 2; masked.contains(name); ++n) name = mask_key(key) + " (" + std::to_string(n) + ")";
        masked[name] = std::move(item);
      }
      *value = std::move(masked);
      for (auto& item : *value) pending.push_back(&item);
    } else if (value->is_array()) {
      for (auto& item : *value) pending.push_back(&item);
    }
  }
  return out;
}

std::vector<std::string> default_report_endpoints() { return profile::REPORT_ENDPOINTS; }

bool send_error_report_payload(const Json& report, const std::function<void(const std::string&)>& log,
                               const std::vector<std::string>& endpoints) {
  const std::string body = report_body(report);
  // UUIDs are the tunnels' credentials: they never travel over plain HTTP.
  std::optional<std::string> plain_body;
  for (const auto& endpoint : endpoints) {
    net::Request req;
    req.method = "POST";
    req.url = endpoint;
    req.headers = {{"Content-Type", "application/json; charset=utf-8"},
                   {"User-Agent", "OrvelVPN/" + report.value("version", std::string())},
                   {"X-OrvelVPN-Report", "1"}};
    if (is_plain_http(endpoint)) {
      if (!plain_body) plain_body = report_body(_report_for_plain_http(report));
      req.body = *plain_body;
    } else {
      req.body = body;
    }
    req.timeout = std::chrono::seconds(8);
    // Three times the time-out in all (24 s): room for a 500 KB body on a slow line, and no
    // endpoint trickling its answer holds the sending worker.
    req.deadline = 3 * req.timeout;
    req.max_body = 2048;
    req.redirects = net::RedirectPolicy::standard();
    req.proxy = net::ProxyMode::System;
    req.trust = net::Trust::System;
    try {
      const net::Response response = net::request(req);
      if (is_https(endpoint) && !is_https(response.url)) {
        throw Error("ответ на отчёт пришёл не по HTTPS: " + net::url_origin(response.url),
                    ErrorKind::ValueError);
      }
      log("Отчёт об ошибке отправлен: " + endpoint);
      return true;
    } catch (const net::HttpError& e) {
      log(failure_line(e.is_network() ? "Не удалось отправить отчёт " : "Ошибка отправки отчёта ", endpoint,
                       e.kind(), e.what()));
    } catch (const Error& e) {
      log(failure_line("Ошибка отправки отчёта ", endpoint, e.kind(), e.what()));
    } catch (const std::exception& e) {
      log(failure_line("Ошибка отправки отчёта ", endpoint, "Exception", e.what()));
    }
  }
  return false;
}

}  // namespace orvelvpn::app
