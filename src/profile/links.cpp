#include "profile/links.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <forward_list>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <system_error>
#include <thread>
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

// True when s holds a "+" or a "%": eight bytes at a time, since keys and values (a
// REALITY key is 43 characters) seldom hold either.
bool has_escape(std::string_view s) {
  constexpr std::uint64_t ONES = 0x0101010101010101ULL, HIGH = 0x8080808080808080ULL;
  auto has_zero = [](std::uint64_t w) { return ((w - ONES) & ~w & HIGH) != 0; };
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (has_zero(w ^ (ONES * '+')) || has_zero(w ^ (ONES * '%'))) return true;
  }
  for (; i < s.size(); ++i) {
    if (s[i] == '+' || s[i] == '%') return true;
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

// Decodes a query key or value: "+" is a blank, then percent escapes. The text is valid
// UTF-8 already, so a piece without either is taken as it is.
std::string decode_query_part(std::string_view part) {
  if (!has_escape(part)) return std::string(part);
  std::string plus(part);
  for (char& c : plus) {
    if (c == '+') c = ' ';
  }
  return text::percent_decode(plus);
}

// The query's pieces in order, undecoded: a value is decoded only when it is picked, and
// a piece is empty exactly when its decoding is. A key that needs decoding is decoded into
// storage of its own. A repeated key's last piece counts.
class QueryPairs {
 public:
  explicit QueryPairs(std::string_view query) {
    size_t pos = 0;
    while (pos <= query.size()) {
      const size_t end = std::min(query.find('&', pos), query.size());
      const std::string_view piece = query.substr(pos, end - pos);
      if (!piece.empty()) {
        const size_t eq = std::min(piece.find('='), piece.size());
        std::string_view key = piece.substr(0, eq);
        if (has_escape(key)) key = decoded_keys_.emplace_front(decode_query_part(key));
        const std::string_view value = eq == piece.size() ? std::string_view() : piece.substr(eq + 1);
        add({key.data(), key.size(), value.data(), value.size()});
      }
      pos = end + 1;
    }
  }

  // The raw value of the key's last piece, or nothing without one.
  std::optional<std::string_view> last(std::string_view key) const {
    const Pair* pairs = more_.empty() ? inline_.data() : more_.data();
    for (size_t i = count_; i-- > 0;) {
      if (pairs[i].key() == key) return pairs[i].value();
    }
    return std::nullopt;
  }

  // The first key whose last piece has a value, decoded; or the fallback.
  std::string first_given(std::initializer_list<std::string_view> keys, std::string_view fallback) const {
    for (std::string_view key : keys) {
      const auto value = last(key);
      if (value && !value->empty()) return decode_query_part(*value);
    }
    return std::string(fallback);
  }

  // Every piece decoded, in order.
  std::vector<std::pair<std::string, std::string>> decoded() const {
    const Pair* pairs = more_.empty() ? inline_.data() : more_.data();
    std::vector<std::pair<std::string, std::string>> out;
    for (size_t i = 0; i < count_; ++i) out.emplace_back(pairs[i].key(), decode_query_part(pairs[i].value()));
    return out;
  }

 private:
  // Plain views: an array of them is not cleared for every link.
  struct Pair {
    const char* key_data;
    size_t key_size;
    const char* value_data;
    size_t value_size;
    std::string_view key() const { return {key_data, key_size}; }
    std::string_view value() const { return {value_data, value_size}; }
  };

  // A link has a handful of pieces: they stay in place, and only a long query allocates.
  void add(Pair pair) {
    if (count_ < inline_.size()) {
      inline_[count_++] = pair;
      return;
    }
    if (more_.empty()) more_.assign(inline_.begin(), inline_.end());
    more_.push_back(pair);
    ++count_;
  }

  std::array<Pair, 16> inline_;  // left unset: only the first count_ are read
  std::vector<Pair> more_;
  size_t count_ = 0;
  std::forward_list<std::string> decoded_keys_;  // stable, and free while empty
};

// Percent escapes of text that is valid UTF-8 already: without one it is taken as it is.
std::string unescape(std::string_view part) {
  return part.find('%') == std::string_view::npos ? std::string(part) : text::percent_decode(part);
}

// One link taken apart. The kind of tunnel is known before the rest of its fields are
// decoded, so a tunnel that is not kept costs little, and a kept one is filled in place.
// Views point into the link or into the reader's own copies: it is never moved.
class LinkReader {
 public:
  explicit LinkReader(std::string_view link) {
    // Every later step reads valid UTF-8: an invalid link is made valid once, here.
    std::string_view trimmed = text::trim_view(link);
    if (!text::is_valid_utf8(trimmed)) {
      valid_ = text::utf8_lossy(trimmed);
      trimmed = valid_;
    }
    if (!trimmed.starts_with(SCHEME)) fail("Поддерживаются только vless:// ссылки");
    std::string_view view = trimmed.substr(SCHEME.size());
    if (has_control_below_14(view) && find_any(view, "\t\r\n") != view.size()) {
      joined_ = remove_tabs_and_breaks(view);
      view = joined_;
    }

    size_t authority_end = find_any(view, "/?#");
    std::string_view authority = view.substr(0, authority_end);
    std::string_view after = view.substr(authority_end);
    size_t hash = after.find('#');
    if (hash != std::string_view::npos) fragment_ = after.substr(hash + 1);
    std::string_view before_fragment = after.substr(0, std::min(hash, after.size()));
    size_t question = before_fragment.find('?');
    std::string_view query =
        question == std::string_view::npos ? std::string_view() : before_fragment.substr(question + 1);

    bool has_open = authority.find('[') != std::string_view::npos;
    bool has_close = authority.find(']') != std::string_view::npos;
    if (has_open != has_close) fail("Неверная ссылка: непарная квадратная скобка в адресе сервера");

    size_t at = authority.rfind('@');
    std::string_view host_port = authority;
    if (at != std::string_view::npos) {
      std::string_view user = authority.substr(0, at);
      uuid_ = user.substr(0, std::min(user.find(':'), user.size()));
      host_port = authority.substr(at + 1);
    }

    std::string_view host;
    std::string_view port_text;
    size_t open = host_port.find('[');
    if (open != std::string_view::npos) {
      size_t close = host_port.find(']', open + 1);
      // A "]" only before the "[" (or only in the user part) leaves the address unclosed.
      if (close == std::string_view::npos)
        fail("Неверная ссылка: непарная квадратная скобка в адресе сервера");
      host = host_port.substr(open + 1, close - open - 1);
      size_t colon = host_port.find(':', close + 1);
      if (colon != std::string_view::npos) port_text = host_port.substr(colon + 1);
    } else {
      size_t colon = host_port.find(':');
      host = host_port.substr(0, std::min(colon, host_port.size()));
      if (colon != std::string_view::npos) port_text = host_port.substr(colon + 1);
    }
    server_ = text::to_lower(host);
    port_ = parse_port(port_text);

    if (uuid_.empty() || server_.empty()) fail("В ссылке не найден сервер или UUID");

    qs_.emplace(query);
    kind_.security = text::to_lower(qs_->first_given({"security"}, "none"));
    kind_.transport = text::to_lower(qs_->first_given({"type"}, "tcp"));
    kind_.public_key = qs_->first_given({"pbk", "publicKey"}, "");
    kind_.short_id = qs_->first_given({"sid", "shortId"}, "");
  }

  LinkReader(const LinkReader&) = delete;
  LinkReader& operator=(const LinkReader&) = delete;

  // The fields that decide whether the tunnel is kept and where (the others are empty).
  const VlessProfile& kind() const { return kind_; }

  // Fills p with the whole tunnel; the reader is spent afterwards.
  void fill(VlessProfile& p) {
    const QueryPairs& qs = *qs_;
    p.security = std::move(kind_.security);
    p.transport = std::move(kind_.transport);
    p.name = unescape(fragment_);
    if (p.name.empty()) {
      p.name = p.security == "reality" ? "REALITY" : p.transport == "ws" ? "WSS" : "VLESS";
    }
    p.uuid = std::string(uuid_);
    p.sni = qs.first_given({"sni", "serverName", "host"}, server_);
    p.public_key = std::move(kind_.public_key);
    p.short_id = std::move(kind_.short_id);
    // The query reader decodes the path once; links carry it encoded twice.
    p.ws_path = unescape(qs.first_given({"path"}, "/"));
    p.ws_host = qs.first_given({"host"}, server_);
    p.server = std::move(server_);
    p.port = port_;
  }

 private:
  std::string valid_;   // the link made valid, when it was not
  std::string joined_;  // without tabs and line breaks, when it had any
  std::string_view uuid_;
  std::string_view fragment_;
  std::string server_;
  int port_ = DEFAULT_PORT;
  std::optional<QueryPairs> qs_;
  VlessProfile kind_;
};

}  // namespace

VlessProfile parse_vless_link(std::string_view link) {
  LinkReader reader(link);
  VlessProfile p;
  reader.fill(p);
  return p;
}

namespace {

// The supported tunnels of some links, one list per kept priority (0 and 1), each in the
// order the links came: together, a stable sort by priority.
struct Selection {
  std::vector<VlessProfile> first, second;
};

Selection select_tunnels(const std::string* begin, const std::string* end) {
  Selection out;
  // Reserved space that is never written costs nothing.
  out.first.reserve(static_cast<size_t>(end - begin));
  for (const std::string* link = begin; link != end; ++link) {
    LinkReader reader(*link);
    const VlessProfile& kind = reader.kind();
    if (!_is_supported_profile(kind)) continue;
    if (_profile_priority(kind) == 0) {
      reader.fill(out.first.emplace_back());
    } else {
      if (out.second.capacity() == 0) out.second.reserve(static_cast<size_t>(end - begin));
      reader.fill(out.second.emplace_back());
    }
  }
  return out;
}

}  // namespace

std::vector<VlessProfile> _supported_tunnels(const std::vector<std::string>& links) {
  // A large subscription is parsed in parts on several threads: links do not depend on one
  // another, and the import of ten thousand of them should not keep the user waiting.
  constexpr size_t LINKS_PER_PART = 1024;
  constexpr size_t MAX_PARTS = 8;
  const size_t cores = std::max<size_t>(1, std::thread::hardware_concurrency());
  const size_t parts =
      std::clamp<size_t>((links.size() + LINKS_PER_PART - 1) / LINKS_PER_PART, 1, std::min(MAX_PARTS, cores));
  if (parts == 1) {
    Selection all = select_tunnels(links.data(), links.data() + links.size());
    all.first.insert(all.first.end(), std::make_move_iterator(all.second.begin()),
                     std::make_move_iterator(all.second.end()));
    return std::move(all.first);
  }

  std::vector<Selection> selections(parts);
  std::vector<std::exception_ptr> errors(parts);
  auto run = [&](size_t k) {
    const std::string* begin = links.data() + links.size() * k / parts;
    const std::string* end = links.data() + links.size() * (k + 1) / parts;
    try {
      selections[k] = select_tunnels(begin, end);
    } catch (...) {
      errors[k] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(parts - 1);
  for (size_t k = 1; k < parts; ++k) {
    try {
      threads.emplace_back(run, k);
    } catch (const std::system_error&) {
      run(k);  // no thread to be had: this part on the calling thread
    }
  }
  run(0);
  for (auto& thread : threads) thread.join();
  // Each part stops at its first bad link, so the earliest part's error is the first bad link's.
  for (const auto& error : errors) {
    if (error) std::rethrow_exception(error);
  }

  size_t total = 0;
  for (const auto& sel : selections) total += sel.first.size() + sel.second.size();
  std::vector<VlessProfile> tunnels;
  tunnels.reserve(total);
  for (auto& sel : selections) {
    tunnels.insert(tunnels.end(), std::make_move_iterator(sel.first.begin()),
                   std::make_move_iterator(sel.first.end()));
  }
  for (auto& sel : selections) {
    tunnels.insert(tunnels.end(), std::make_move_iterator(sel.second.begin()),
                   std::make_move_iterator(sel.second.end()));
  }
  return tunnels;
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
  // Read as a link's query is: the text made valid first.
  const std::string valid = text::utf8_lossy(query);
  QueryMap qs;
  for (auto& [key, value] : QueryPairs(valid).decoded()) qs[std::move(key)] = std::move(value);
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
  size_t size = profiles.size();
  for (const auto& p : profiles) size += p.uuid.size();
  joined.reserve(size);
  for (size_t i = 0; i < profiles.size(); ++i) {
    if (i) joined += '\n';
    joined += profiles[i].uuid;
  }
  return sha256_hex(joined).substr(0, 8);
}

}  // namespace orvelvpn::profile
