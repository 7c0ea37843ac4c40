#include "profile/links.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "profile/links_internal.hpp"

namespace orvelvpn::profile {

namespace {

constexpr std::string_view SCHEME = "vless://";
constexpr int DEFAULT_PORT = 443;

[[noreturn]] void fail(const std::string& message) { throw Error(message, "ValueError"); }

// The query's pieces in order, keys and values decoded; a repeated key's last piece counts.
// A short list searched from the end is much cheaper than a map for a link's few keys.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// The first given parameter of the keys, or the fallback.
std::string first_given(const QueryPairs& qs, std::initializer_list<std::string_view> keys,
                        const std::string& fallback) {
  for (std::string_view key : keys) {
    for (auto it = qs.rbegin(); it != qs.rend(); ++it) {
      if (it->first != key) continue;
      if (!it->second.empty()) return it->second;
      break;
    }
  }
  return fallback;
}

// The first of the characters in s, or s.size(). A plain scan: find_first_of looks each
// character up in the set, which dominates the parse of a large subscription.
// Every character the parser looks for lies below 64, so a set is one 64-bit mask.
template <size_t N>
size_t find_any(std::string_view s, const char (&set)[N], size_t from = 0) {
  std::uint64_t mask = 0;
  for (size_t k = 0; k + 1 < N; ++k) mask |= std::uint64_t{1} << static_cast<unsigned char>(set[k]);
  for (size_t i = from; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 64 && ((mask >> c) & 1)) return i;
  }
  return s.size();
}

int parse_port(std::string_view port_text) {
  if (port_text.empty()) return DEFAULT_PORT;
  for (char c : port_text) {
    if (c < '0' || c > '9')
      fail("Неверный порт в ссылке: «" + std::string(port_text) + "» не является числом");
  }
  long value = 0;
  for (char c : port_text) {
    value = value * 10 + (c - '0');
    if (value > 65535) fail("Неверный порт в ссылке: " + std::string(port_text) + " больше 65535");
  }
  return value == 0 ? DEFAULT_PORT : static_cast<int>(value);
}

// True when some byte is below 0x0E (tab, line feed and carriage return are): eight bytes at
// a time, since a link almost never holds one.
bool has_control_below_14(std::string_view s) {
  constexpr std::uint64_t ONES = 0x0101010101010101ULL, HIGH = 0x8080808080808080ULL;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if ((w - ONES * 0x0E) & ~w & HIGH) return true;
  }
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) < 0x0E) return true;
  }
  return false;
}

std::string remove_tabs_and_breaks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '\t' && c != '\r' && c != '\n') out += c;
  }
  return out;
}

QueryPairs parse_qs_pairs(std::string_view query) {
  auto decode = [](std::string_view part) {
    if (find_any(part, "+%") == part.size()) return text::utf8_lossy(part);
    std::string plus(part);
    for (char& c : plus) {
      if (c == '+') c = ' ';
    }
    return text::percent_decode(plus);
  };
  QueryPairs qs;
  qs.reserve(8);
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t end = std::min(query.find('&', pos), query.size());
    std::string_view piece = query.substr(pos, end - pos);
    if (!piece.empty()) {
      size_t eq = piece.find('=');
      std::string key = decode(piece.substr(0, std::min(eq, piece.size())));
      std::string value = eq == std::string_view::npos ? std::string() : decode(piece.substr(eq + 1));
      qs.emplace_back(std::move(key), std::move(value));
    }
    pos = end + 1;
  }
  return qs;
}

}  // namespace

VlessProfile parse_vless_link(std::string_view link) {
  std::string trimmed = text::trim(link);
  if (!trimmed.starts_with(SCHEME)) fail("Поддерживаются только vless:// ссылки");
  std::string_view view = std::string_view(trimmed).substr(SCHEME.size());
  std::string rest;
  if (has_control_below_14(view) && find_any(view, "\t\r\n") != view.size()) {
    rest = remove_tabs_and_breaks(view);
    view = rest;
  }

  size_t authority_end = find_any(view, "/?#");
  std::string_view authority = view.substr(0, authority_end);
  std::string_view after = view.substr(authority_end);
  size_t hash = after.find('#');
  std::string_view fragment = hash == std::string_view::npos ? std::string_view() : after.substr(hash + 1);
  std::string_view before_fragment = after.substr(0, std::min(hash, after.size()));
  size_t question = before_fragment.find('?');
  std::string_view query =
      question == std::string_view::npos ? std::string_view() : before_fragment.substr(question + 1);

  bool has_open = authority.find('[') != std::string_view::npos;
  bool has_close = authority.find(']') != std::string_view::npos;
  if (has_open != has_close) fail("Неверная ссылка: непарная квадратная скобка в адресе сервера");

  size_t at = authority.rfind('@');
  std::string uuid;
  std::string_view host_port = authority;
  if (at != std::string_view::npos) {
    std::string_view user = authority.substr(0, at);
    uuid = std::string(user.substr(0, std::min(user.find(':'), user.size())));
    host_port = authority.substr(at + 1);
  }

  std::string_view host;
  std::string_view port_text;
  size_t open = host_port.find('[');
  if (open != std::string_view::npos) {
    size_t close = host_port.find(']', open + 1);
    // A "]" only before the "[" (or only in the user part) leaves the address unclosed.
    if (close == std::string_view::npos) fail("Неверная ссылка: непарная квадратная скобка в адресе сервера");
    host = host_port.substr(open + 1, close - open - 1);
    size_t colon = host_port.find(':', close + 1);
    if (colon != std::string_view::npos) port_text = host_port.substr(colon + 1);
  } else {
    size_t colon = host_port.find(':');
    host = host_port.substr(0, std::min(colon, host_port.size()));
    if (colon != std::string_view::npos) port_text = host_port.substr(colon + 1);
  }
  std::string server = text::to_lower(host);
  int port = parse_port(port_text);

  if (uuid.empty() || server.empty()) fail("В ссылке не найден сервер или UUID");

  QueryPairs qs = parse_qs_pairs(query);

  VlessProfile p;
  p.security = text::to_lower(first_given(qs, {"security"}, "none"));
  p.transport = text::to_lower(first_given(qs, {"type"}, "tcp"));
  p.name = text::percent_decode(fragment);
  if (p.name.empty()) {
    p.name = p.security == "reality" ? "REALITY" : p.transport == "ws" ? "WSS" : "VLESS";
  }
  p.uuid = std::move(uuid);
  p.server = server;
  p.port = port;
  p.sni = first_given(qs, {"sni", "serverName", "host"}, server);
  p.public_key = first_given(qs, {"pbk", "publicKey"}, "");
  p.short_id = first_given(qs, {"sid", "shortId"}, "");
  // The query reader decoded the path once already; links carry it encoded twice.
  p.ws_path = text::percent_decode(first_given(qs, {"path"}, "/"));
  p.ws_host = first_given(qs, {"host"}, server);
  return p;
}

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

std::vector<std::string> _extract_vless_links(std::string_view s) {
  // Splitting at each CR and LF gives empty pieces inside a run, which are dropped anyway.
  std::vector<std::string> links;
  size_t pos = 0;
  for (;;) {
    // Two memchr scans, the second bounded by the first, beat a test of every character.
    size_t end = std::min(s.find('\n', pos), s.size());
    end = std::min(s.substr(0, end).find('\r', pos), end);
    std::string piece = text::trim(s.substr(pos, end - pos));
    if (piece.starts_with(SCHEME)) links.push_back(std::move(piece));
    if (end == s.size()) return links;
    pos = end + 1;
  }
}

QueryMap _parse_qs(std::string_view query) {
  QueryMap qs;
  for (auto& [key, value] : parse_qs_pairs(query)) qs[std::move(key)] = std::move(value);
  return qs;
}

bool _is_supported_profile(const VlessProfile& p) {
  if (p.security == "tls") return p.transport == "ws";
  if (p.security == "reality") {
    return (p.transport == "tcp" || p.transport.empty()) && !p.public_key.empty() && !p.short_id.empty();
  }
  return false;
}

int _profile_priority(const VlessProfile& p) {
  if (p.security == "tls" && p.transport == "ws") return 0;
  if (p.security == "reality") return 1;
  return 2;
}

std::string _local_id_for(const std::vector<VlessProfile>& profiles) {
  std::string joined;
  for (size_t i = 0; i < profiles.size(); ++i) {
    if (i) joined += '\n';
    joined += profiles[i].uuid;
  }
  return sha256_hex(joined).substr(0, 8);
}

}  // namespace orvelvpn::profile
