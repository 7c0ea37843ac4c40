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
#include <optional>
#include <utility>
#include <vector>

#if defined(__SSE2__) || defined(_M_X64) || defined(_M_AMD64)
#include <emmintrin.h>
#endif

#include "common/error.hpp"
#include "common/parallel.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "platform/cpus.hpp"
#include "profile/link_scan_internal.hpp"
#include "profile/links_internal.hpp"

namespace orvelvpn::profile {

namespace {

using detail::find_any;
using detail::SCHEME;

constexpr int DEFAULT_PORT = 443;

[[noreturn]] void reject_link(const std::string& message) { throw Error(message, ErrorKind::ValueError); }

// The places of the characters of a set in s, in order, found sixteen at a time: a query is
// read in one scan however many delimiters it holds.
template <size_t N>
class Positions {
 public:
  Positions(std::string_view s, const char (&set)[N]) : s_(s), set_(set) { load(0); }

  // The next place, or s.size() when there is none left.
  size_t next() {
    while (bits_ == 0) {
      if (last_block_) return s_.size();
      load(block_ + 16);
    }
    const size_t at = block_ + static_cast<size_t>(std::countr_zero(bits_));
    bits_ &= bits_ - 1;
    return at;
  }

 private:
  unsigned hits(size_t at, size_t count) const {
#if defined(__SSE2__) || defined(_M_X64) || defined(_M_AMD64)
    if (count == 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s_.data() + at));
      __m128i hit = _mm_setzero_si128();
      for (size_t k = 0; k + 1 < N; ++k) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(set_[k])));
      return static_cast<unsigned>(_mm_movemask_epi8(hit));
    }
#endif
    unsigned bits = 0;
    for (size_t i = 0; i < count; ++i) {
      for (size_t k = 0; k + 1 < N; ++k) {
        if (s_[at + i] == set_[k]) bits |= 1U << i;
      }
    }
    return bits;
  }

  void load(size_t from) {
    if (from + 16 < s_.size()) {
      block_ = from;
      bits_ = hits(from, 16);
      return;
    }
    // The last block ends with the text; places before from are already seen.
    last_block_ = true;
    block_ = s_.size() >= 16 ? s_.size() - 16 : from;
    bits_ = hits(block_, std::min<size_t>(16, s_.size() - block_)) & ~((1U << (from - block_)) - 1);
  }

  std::string_view s_;
  const char (&set_)[N];
  size_t block_ = 0;
  unsigned bits_ = 0;
  bool last_block_ = false;
};

int parse_port(std::string_view port_text) {
  if (port_text.empty()) return DEFAULT_PORT;
  for (char c : port_text) {
    if (c < '0' || c > '9')
      reject_link("Неверный порт в ссылке: «" + std::string(port_text) + "» не является числом");
  }
  long value = 0;
  for (char c : port_text) {
    value = value * 10 + (c - '0');
    if (value > 65535) reject_link("Неверный порт в ссылке: " + std::string(port_text) + " больше 65535");
  }
  return value == 0 ? DEFAULT_PORT : static_cast<int>(value);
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

Param classify(std::string_view key) {
  switch (key.size()) {
    case 3:
      if (key == "sni") return Param::Sni;
      if (key == "pbk") return Param::Pbk;
      if (key == "sid") return Param::Sid;
      break;
    case 4:
      if (key == "type") return Param::Type;
      if (key == "host") return Param::Host;
      if (key == "path") return Param::Path;
      if (key == "flow") return Param::Flow;
      break;
    case 7:
      if (key == "shortId") return Param::ShortId;
      break;
    case 8:
      if (key == "security") return Param::Security;
      break;
    case 9:
      if (key == "publicKey") return Param::PublicKey;
      break;
    case 10:
      if (key == "serverName") return Param::ServerName;
      break;
  }
  return Param::Other;
}

// Writes a field of a fresh record: appending to an empty text copies the bytes and no
// more, where assign() must allow for an overlap.
void put(std::string& field, std::string_view value) {
  field.clear();
  field.append(value);
}

// Lower case of a protocol word or host; ASCII, nearly always, in place.
void lower_in_place(std::string& s) {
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

// The split of a short authority without brackets, as the general one in LinkReader gives
// it, in one pass: the user part's uuid (left alone without "@"), the host and the port
// text. False, with nothing set, for a long authority or one with a bracket.
bool split_short_authority(std::string_view authority, std::string_view& uuid, std::string_view& host,
                           std::string_view& port_text) {
  constexpr size_t SHORT = 16;
  constexpr size_t NONE = std::string_view::npos;
  if (authority.size() > SHORT) return false;
  size_t at = NONE, first_colon = NONE, host_colon = NONE;
  for (size_t i = 0; i < authority.size(); ++i) {
    const char c = authority[i];
    if (c == '[' || c == ']') return false;
    if (c == '@') {
      at = i;
      host_colon = NONE;
    } else if (c == ':') {
      if (first_colon == NONE) first_colon = i;
      if (host_colon == NONE) host_colon = i;
    }
  }
  size_t host_start = 0;
  if (at != NONE) {
    uuid = authority.substr(0, std::min(first_colon, at));
    host_start = at + 1;
  }
  host = authority.substr(host_start, std::min(host_colon, authority.size()) - host_start);
  if (host_colon != NONE) port_text = authority.substr(host_colon + 1);
  return true;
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

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent escapes (and, in a query, "+" for a blank) of text that is valid UTF-8 already,
// in one pass: what text::percent_decode gives. Only escaped bytes above 0x7F can make the
// result invalid, so only then is it made valid.
std::string unescape(std::string_view part, bool plus_is_blank = false) {
  size_t i = plus_is_blank ? find_any(part, "%+") : part.find('%');
  if (i >= part.size()) return std::string(part);
  std::string out(part.size(), '\0');
  std::memcpy(out.data(), part.data(), i);
  char* o = out.data() + i;
  bool high = false;
  for (; i < part.size(); ++i) {
    const char c = part[i];
    int hi, lo;
    if (c == '%' && i + 2 < part.size() && (hi = hex_digit(part[i + 1])) >= 0 &&
        (lo = hex_digit(part[i + 2])) >= 0) {
      const auto byte = static_cast<unsigned char>(hi * 16 + lo);
      high = high || byte >= 0x80;
      *o++ = static_cast<char>(byte);
      i += 2;
    } else {
      *o++ = plus_is_blank && c == '+' ? ' ' : c;
    }
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return high ? text::utf8_lossy(std::move(out)) : out;
}

// The query's pieces in order, undecoded, read in one scan: a value is decoded only when it
// is picked, and a piece is empty exactly when its decoding is. A key that needs decoding
// is decoded into storage of its own. A repeated key's last piece counts.
class QueryPairs {
 public:
  explicit QueryPairs(std::string_view query) {
    last_.fill(NONE);
    if (query.empty()) return;
    size_t start = 0;
    size_t eq = std::string_view::npos;
    bool key_escaped = false, value_escaped = false;
    const size_t n = query.size();
    Positions delimiters(query, "&=+%");
    for (size_t i = delimiters.next();; i = delimiters.next()) {
      const char c = i == n ? '&' : query[i];
      if (c == '+' || c == '%') {
        (eq == std::string_view::npos ? key_escaped : value_escaped) = true;
      } else if (c == '=') {
        if (eq == std::string_view::npos) eq = i;
      } else {
        if (i > start) {
          std::string_view key = query.substr(start, std::min(eq, i) - start);
          if (key_escaped) key = decoded_keys_.emplace_front(decode(key));
          const std::string_view value =
              eq == std::string_view::npos ? std::string_view() : query.substr(eq + 1, i - eq - 1);
          const Param param = classify(key);
          if (param != Param::Other) last_[static_cast<size_t>(param)] = count_;
          add({key.data(), key.size(), value.data(), value.size(), value_escaped});
        }
        if (i == n) break;
        start = i + 1;
        eq = std::string_view::npos;
        key_escaped = value_escaped = false;
      }
    }
  }

  // Whether one of the parameters is given (its last piece has a value: the decoding of a
  // value is empty only when the value is).
  bool given(std::initializer_list<Param> params) const { return first_with_value(params) != nullptr; }

  // Which of the words (lower case) the lower case of first_given({param}, fallback) is, or
  // -1; without building it when the value is plain ASCII.
  int lowered_among(Param param, std::string_view fallback,
                    std::initializer_list<std::string_view> words) const {
    const size_t i = last_[static_cast<size_t>(param)];
    if (i == NONE || at(i).value_size == 0) {
      // The fallback is a lower-case word already.
      const auto* const word = std::find(words.begin(), words.end(), fallback);
      return word == words.end() ? -1 : static_cast<int>(word - words.begin());
    }
    const Pair& pair = at(i);
    const std::string_view value = pair.value();
    bool plain = !pair.escaped;
    for (size_t k = 0; plain && k < value.size(); ++k) plain = static_cast<unsigned char>(value[k]) < 0x80;
    if (!plain) {
      const std::string built = lowered(pair.escaped ? decode(value) : std::string(value));
      const auto* const word = std::find(words.begin(), words.end(), built);
      return word == words.end() ? -1 : static_cast<int>(word - words.begin());
    }
    int index = 0;
    for (const std::string_view word : words) {
      if (ascii_lower_equals(value, word)) return index;
      ++index;
    }
    return -1;
  }

  // Whether the parameter's last piece, decoded, is the word.
  bool equals(Param param, std::string_view word) const {
    const size_t i = last_[static_cast<size_t>(param)];
    if (i == NONE) return word.empty();
    const Pair& pair = at(i);
    return pair.escaped ? decode(pair.value()) == word : pair.value() == word;
  }

  // The value of the first parameter whose last piece has one, decoded; or the fallback.
  std::string first_given(std::initializer_list<Param> params, std::string_view fallback) const {
    const Pair* pair = first_with_value(params);
    if (!pair) return std::string(fallback);
    return pair->escaped ? decode(pair->value()) : std::string(pair->value());
  }

  // The same into a field, with no text in between when nothing needs decoding.
  void assign_first_given(std::string& out, std::initializer_list<Param> params,
                          std::string_view fallback) const {
    const Pair* pair = first_with_value(params);
    if (!pair) {
      put(out, fallback);
    } else if (pair->escaped) {
      out = decode(pair->value());
    } else {
      put(out, pair->value());
    }
  }

  // Every piece decoded, in order.
  std::vector<std::pair<std::string, std::string>> decoded() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (size_t i = 0; i < count_; ++i) {
      const Pair& pair = at(i);
      out.emplace_back(pair.key(), pair.escaped ? decode(pair.value()) : std::string(pair.value()));
    }
    return out;
  }

  // Decodes a query key or value: "+" is a blank, then percent escapes.
  static std::string decode(std::string_view part) { return unescape(part, true); }

 private:
  // Plain views: an array of them is not cleared for every link.
  struct Pair {
    const char* key_data;
    size_t key_size;
    const char* value_data;
    size_t value_size;
    bool escaped;  // the value holds "+" or "%"
    std::string_view key() const { return {key_data, key_size}; }
    std::string_view value() const { return {value_data, value_size}; }
  };
  static constexpr size_t NONE = static_cast<size_t>(-1);

  const Pair& at(size_t i) const { return more_.empty() ? inline_[i] : more_[i]; }

  const Pair* first_with_value(std::initializer_list<Param> params) const {
    for (Param param : params) {
      const size_t i = last_[static_cast<size_t>(param)];
      if (i != NONE && at(i).value_size != 0) return &at(i);
    }
    return nullptr;
  }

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
  std::array<size_t, PARAM_COUNT> last_;         // the last piece of each parameter
  std::forward_list<std::string> decoded_keys_;  // stable, and free while empty
};

// One link taken apart. The kind of tunnel is known before the rest of its fields are
// decoded, so a tunnel that is not kept costs little, and a kept one is filled in place.
// Views point into the link or into the reader's own copies: it is never moved.
class LinkReader {
 public:
  explicit LinkReader(std::string_view link) {
    // Every later step reads valid UTF-8: an invalid link is made valid once, here.
    // One scan finds the first byte that needs more than ASCII or holds a tab or line
    // break; nothing before it does.
    std::string_view trimmed = detail::trimmed(link);
    size_t odd = find_any<true>(trimmed, "\t\r\n");
    if (odd != trimmed.size() && !text::is_valid_utf8(trimmed.substr(odd))) {
      valid_ = text::utf8_lossy(trimmed);
      trimmed = valid_;
    }
    if (!trimmed.starts_with(SCHEME)) reject_link("Поддерживаются только vless:// ссылки");
    std::string_view view = trimmed.substr(SCHEME.size());
    odd = odd < SCHEME.size() ? 0 : std::min(odd - SCHEME.size(), view.size());
    if (find_any(view, "\t\r\n", odd) != view.size()) {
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

    std::string_view host;
    std::string_view port_text;
    // A tiny link's authority in one pass; the general split searches it several times.
    if (!split_short_authority(authority, uuid_, host, port_text)) {
      bool has_open = authority.find('[') != std::string_view::npos;
      bool has_close = authority.find(']') != std::string_view::npos;
      if (has_open != has_close) reject_link("Неверная ссылка: непарная квадратная скобка в адресе сервера");

      size_t at = authority.rfind('@');
      std::string_view host_port = authority;
      if (at != std::string_view::npos) {
        std::string_view user = authority.substr(0, at);
        uuid_ = user.substr(0, std::min(user.find(':'), user.size()));
        host_port = authority.substr(at + 1);
      }

      size_t open = host_port.find('[');
      if (open != std::string_view::npos) {
        size_t close = host_port.find(']', open + 1);
        // A "]" only before the "[" (or only in the user part) leaves the address unclosed.
        if (close == std::string_view::npos)
          reject_link("Неверная ссылка: непарная квадратная скобка в адресе сервера");
        host = host_port.substr(open + 1, close - open - 1);
        size_t colon = host_port.find(':', close + 1);
        if (colon != std::string_view::npos) port_text = host_port.substr(colon + 1);
      } else {
        size_t colon = host_port.find(':');
        host = host_port.substr(0, std::min(colon, host_port.size()));
        if (colon != std::string_view::npos) port_text = host_port.substr(colon + 1);
      }
    }
    host_ = host;
    port_ = parse_port(port_text);

    // Lower-casing leaves no text empty that was not.
    if (uuid_.empty() || host_.empty()) reject_link("В ссылке не найден сервер или UUID");

    // The rules of _is_supported_profile and _profile_priority, read from the query without
    // building its values: most links of a large subscription are decided here.
    qs_.emplace(query);
    const QueryPairs& qs = *qs_;
    const int security = qs.lowered_among(Param::Security, "none", {"tls", "reality"});
    if (security == 0) {
      priority_ = qs.lowered_among(Param::Type, "tcp", {"ws"}) == 0 ? 0 : NOT_KEPT;
    } else if (security == 1) {
      const bool keyed = qs.given({Param::Pbk, Param::PublicKey}) && qs.given({Param::Sid, Param::ShortId});
      const bool known_flow = !qs.given({Param::Flow}) || qs.equals(Param::Flow, detail::VISION_FLOW);
      priority_ = keyed && known_flow && qs.lowered_among(Param::Type, "tcp", {"tcp"}) == 0 ? 1 : NOT_KEPT;
    }
  }

  LinkReader(const LinkReader&) = delete;
  LinkReader& operator=(const LinkReader&) = delete;

  static constexpr int NOT_KEPT = -1;

  // _profile_priority of a supported tunnel, or NOT_KEPT.
  int priority() const { return priority_; }

  // Fills p with the whole tunnel.
  void fill(VlessProfile& p) const {
    const QueryPairs& qs = *qs_;
    // A kept tunnel's two words are known from its priority. Each field is written once,
    // straight from the link where nothing needs decoding.
    if (priority_ == 0) {
      put(p.security, "tls");
      put(p.transport, "ws");
    } else if (priority_ == 1) {
      put(p.security, "reality");
      put(p.transport, "tcp");
    } else {
      p.security = lowered(qs.first_given({Param::Security}, "none"));
      p.transport = lowered(qs.first_given({Param::Type}, "tcp"));
    }
    put(p.server, host_);
    lower_in_place(p.server);
    if (fragment_.find('%') == std::string_view::npos) {
      put(p.name, fragment_);
    } else {
      p.name = unescape(fragment_);
    }
    if (p.name.empty()) {
      p.name = p.security == "reality" ? "REALITY" : p.transport == "ws" ? "WSS" : "VLESS";
    }
    put(p.uuid, uuid_);
    qs.assign_first_given(p.sni, {Param::Sni, Param::ServerName, Param::Host}, p.server);
    qs.assign_first_given(p.public_key, {Param::Pbk, Param::PublicKey}, "");
    qs.assign_first_given(p.short_id, {Param::Sid, Param::ShortId}, "");
    // The query reader decodes the path once; links carry it encoded twice.
    qs.assign_first_given(p.ws_path, {Param::Path}, "/");
    if (p.ws_path.find('%') != std::string::npos) p.ws_path = unescape(p.ws_path);
    qs.assign_first_given(p.ws_host, {Param::Host}, p.server);
    // Vision does not run over WebSocket: such a link's flow means nothing.
    if (p.transport != "ws") qs.assign_first_given(p.flow, {Param::Flow}, "");
    p.port = port_;
  }

 private:
  std::string valid_;   // the link made valid, when it was not
  std::string joined_;  // without tabs and line breaks, when it had any
  std::string_view uuid_;
  std::string_view fragment_;
  std::string_view host_;
  int port_ = DEFAULT_PORT;
  std::optional<QueryPairs> qs_;
  int priority_ = NOT_KEPT;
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
// The local id of tunnels whose uuids come in pieces, in list order: each uuid follows a
// line feed, and the first line feed is not hashed. The uuids go through a small buffer, so
// those of a large list are never held together, nor read from the records again.
class IdDigest {
 public:
  void add_uuid(std::string_view uuid) {
    if (pending_.size() + uuid.size() + 1 > BUFFER) flush();
    pending_ += '\n';
    pending_ += uuid;
  }

  // uuids in the form above.
  void add_uuids(std::string_view uuids) {
    flush();
    feed(uuids);
  }

  std::string local_id() {
    flush();
    if (!digest_) {
      // Nothing was hashed: the id of the empty text, without setting up a digest for a
      // list that keeps no tunnel.
      static const std::string empty = sha256_hex("").substr(0, 8);
      return empty;
    }
    return digest_->hex().substr(0, 8);
  }

 private:
  static constexpr size_t BUFFER = size_t{16} * 1024;

  void feed(std::string_view bytes) {
    if (!started_ && !bytes.empty()) {
      bytes.remove_prefix(1);
      started_ = true;
    }
    if (bytes.empty()) return;
    if (!digest_) digest_.emplace();
    digest_->update(bytes);
  }

  void flush() {
    feed(pending_);
    pending_.clear();
  }

  std::optional<Sha256> digest_;
  std::string pending_;
  bool started_ = false;
};

// With the uuids of each list in IdDigest's form, unless the first list's go to a digest
// at once.
struct Selection {
  std::vector<VlessProfile> first, second;
  std::string first_ids, second_ids;
};

Selection select_tunnels(const std::string_view* begin, const std::string_view* end,
                         IdDigest* first_ids = nullptr) {
  Selection out;
  for (const std::string_view* link = begin; link != end; ++link) {
    const LinkReader reader(*link);
    if (reader.priority() == LinkReader::NOT_KEPT) continue;
    std::vector<VlessProfile>& list = reader.priority() == 0 ? out.first : out.second;
    // Room for the part at the first tunnel: a part of links that are all dropped takes none.
    if (list.capacity() == 0) list.reserve(static_cast<size_t>(end - begin));
    reader.fill(list.emplace_back());
    if (reader.priority() == 0 && first_ids) {
      first_ids->add_uuid(list.back().uuid);
    } else {
      std::string& ids = reader.priority() == 0 ? out.first_ids : out.second_ids;
      ids += '\n';
      ids += list.back().uuid;
    }
  }
  return out;
}

}  // namespace

namespace detail {

std::size_t _threads_for(std::size_t work, std::size_t per_thread, std::size_t most) {
  const std::size_t wanted = std::min(work / std::max<std::size_t>(per_thread, 1), most);
  // The CPU count is asked for only when more than one thread would pay off.
  return wanted < 2 ? 1 : std::min(wanted, platform::usable_cpu_count());
}

std::vector<VlessProfile> _supported_tunnels(const std::vector<std::string_view>& links,
                                             std::size_t threads) {
  return _usable_tunnels(links, threads).tunnels;
}

UsableTunnels _usable_tunnels(const std::vector<std::string_view>& links, std::size_t threads) {
  // A large subscription is parsed in parts, on several threads where the CPUs allow: links
  // do not depend on one another, and the parts' lists in order are the list of one pass.
  // A thread pays off from about a thousand links (a few hundred microseconds).
  constexpr size_t LINKS_PER_PART = 256;
  constexpr size_t MIN_LINKS_PER_THREAD = 1024;
  constexpr size_t MAX_THREADS = 8;
  if (threads == 0) threads = _threads_for(links.size(), MIN_LINKS_PER_THREAD, MAX_THREADS);
  if (threads <= 1) {
    // One pass gives the same list as the parts in order: its first list, with room for
    // every link, takes the second in place, so no tunnel is moved twice.
    IdDigest digest;
    Selection sel = select_tunnels(links.data(), links.data() + links.size(), &digest);
    std::vector<VlessProfile>& out = sel.first.empty() ? sel.second : sel.first;
    if (&out == &sel.first) {
      out.insert(out.end(), std::make_move_iterator(sel.second.begin()),
                 std::make_move_iterator(sel.second.end()));
    }
    // The room left by dropped links is not kept with the profile when it is most of it.
    if (out.capacity() > 2 * out.size()) out.shrink_to_fit();
    digest.add_uuids(sel.second_ids);
    return {std::move(out), digest.local_id()};
  }
  const size_t parts = (links.size() + LINKS_PER_PART - 1) / LINKS_PER_PART;
  std::vector<Selection> selections(parts);
  std::vector<std::exception_ptr> errors(parts);
  run_parts(parts, threads, [&](size_t k) {
    const std::string_view* begin = links.data() + k * LINKS_PER_PART;
    const std::string_view* end = links.data() + std::min(links.size(), (k + 1) * LINKS_PER_PART);
    try {
      selections[k] = select_tunnels(begin, end);
    } catch (...) {
      errors[k] = std::current_exception();
    }
  });
  // Each part stops at its first bad link, so the earliest part's error is the first bad link's.
  for (const auto& error : errors) {
    if (error) std::rethrow_exception(error);
  }

  size_t total = 0;
  for (const auto& sel : selections) total += sel.first.size() + sel.second.size();
  std::vector<VlessProfile> tunnels;
  tunnels.reserve(total);
  auto append = [&](std::vector<VlessProfile>& list) {
    tunnels.insert(tunnels.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
    // Freed as it goes, so the parts and the list are not all held at once.
    std::vector<VlessProfile>().swap(list);
  };
  for (auto& sel : selections) append(sel.first);
  for (auto& sel : selections) append(sel.second);
  IdDigest digest;
  for (const auto& sel : selections) digest.add_uuids(sel.first_ids);
  for (const auto& sel : selections) digest.add_uuids(sel.second_ids);
  return {std::move(tunnels), digest.local_id()};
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
  QueryMap qs;
  for (auto& [key, value] : QueryPairs(valid).decoded()) qs[std::move(key)] = std::move(value);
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

}  // namespace detail

}  // namespace orvelvpn::profile
