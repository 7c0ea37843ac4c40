/*
 * Frames JSON messages for the local channel and turns received ones back into checked values.
 * Going out, launch_to_message builds the object and send_message frames and writes it. Coming in,
 * MessageReader::next cuts one object out of the byte stream, message_type checks its member
 * names, and launch_from_message checks the values, passing each record to tunnel_from_message. A
 * message that breaks a rule ends in an Error of kind ProtocolError, so a caller never gets a
 * half-filled request.
 */
#include "engine/tunnel_protocol.hpp"

#include <algorithm>
#include <array>

#include "common/error.hpp"
#include "profile/data_files.hpp"
#include "profile/links_internal.hpp"

namespace orvelvpn::engine {
namespace {

constexpr const char* REFUSED = "Сообщение службы туннеля отклонено: ";

[[noreturn]] void refuse(const std::string& what) { throw Error(REFUSED + what, ErrorKind::ProtocolError); }

// The bounds of a record's text fields; the stored form has said which fields there are.
struct FieldRule {
  // `key` only names the field in a refusal, while the member pointer lets one loop check them
  // all. The limit counts UTF-8 bytes, so 1024 holds 512 two-byte Cyrillic letters.
  const char* key;
  std::string profile::VlessProfile::*field;
  std::size_t max_bytes;
  bool host_like;  // no blanks either
};
using P = profile::VlessProfile;
// A text field without a row here passes with neither its length nor its characters checked.
constexpr std::array<FieldRule, 11> TEXT_FIELDS{{
    {"name", &P::name, 1024, false},
    {"uuid", &P::uuid, 256, true},
    {"server", &P::server, 255, true},
    {"security", &P::security, 16, true},
    {"transport", &P::transport, 16, true},
    {"sni", &P::sni, 255, true},
    {"public_key", &P::public_key, 256, true},
    {"short_id", &P::short_id, 64, true},
    {"ws_path", &P::ws_path, 2048, false},
    {"ws_host", &P::ws_host, 255, true},
    {"flow", &P::flow, 32, true},
}};

// No C0 or C1 control character and no DEL; host-like values also no blank of any kind.
bool clean(const std::string& value, bool host_like) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Unsigned, since a signed char would make bytes from 0x80 up negative, and the test below
    // would refuse Cyrillic names as control characters.
    const auto c = static_cast<unsigned char>(value[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (host_like && c == ' ') return false;
    // U+0080..U+009F are C2 80..C2 9F; U+00A0 (no-break space) is C2 A0.
    if (c == 0xc2 && i + 1 < value.size()) {
      const auto d = static_cast<unsigned char>(value[i + 1]);
      if (d >= 0x80 && d <= 0x9f) return false;
      if (host_like && d == 0xa0) return false;
    }
    // Host-like values are ASCII only, so an internationalised host name has to arrive in its xn--
    // form.
    if (host_like && c >= 0x80) return false;
  }
  return true;
}

}  // namespace

Json typed_message(const char* type) {
  Json message = Json::object();
  message["type"] = type;
  return message;
}

std::string frame_message(const Json& message) {
  // With `replace`, invalid UTF-8 in a string becomes U+FFFD instead of making dump throw.
  const std::string body = message.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (body.size() > MAX_MESSAGE_BYTES) refuse("слишком большое");
  std::string framed(4, '\0');
  const auto n = static_cast<std::uint32_t>(body.size());
  // Lowest byte first: a body of 300 bytes (0x12C) gets the prefix 2C 01 00 00.
  for (int i = 0; i < 4; ++i) framed[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xff);
  return framed + body;
}

bool send_message(platform::LocalConnection& connection, const Json& message) {
  const std::string framed = frame_message(message);
  return connection.write_all(framed.data(), framed.size());
}

// `size` is the total wanted in buffer_, not the number of further bytes. A read may bring more
// than that, and the surplus stays for the next message.
bool MessageReader::fill(std::size_t size) {
  char chunk[16384];
  while (buffer_.size() < size) {
    const std::size_t n = connection_.read_some(chunk, sizeof chunk);
    if (n == 0) return false;
    buffer_.append(chunk, n);
  }
  return true;
}

std::optional<Json> MessageReader::next() {
  // An end with nothing buffered falls between messages and is normal; one to three leftover bytes
  // are a length cut short.
  if (!fill(4)) {
    if (!buffer_.empty()) refuse("оборвано");
    return std::nullopt;
  }
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i)
    n |= static_cast<std::uint32_t>(static_cast<unsigned char>(buffer_[static_cast<std::size_t>(i)]))
         << (8 * i);
  // Refused before a byte of the body is read or held.
  if (n > MAX_MESSAGE_BYTES) refuse("слишком большое");
  if (!fill(4 + std::size_t{n})) refuse("оборвано");
  const std::string body = buffer_.substr(4, n);
  // Drops just this frame and keeps what follows. Done before parsing, so the buffer already
  // stands at the next frame when the body is refused.
  buffer_.erase(0, 4 + std::size_t{n});
  Json message;
  try {
    message = json_file::parse_strict(body);
  } catch (const std::exception&) {
    refuse("не JSON или слишком глубокое");
  }
  if (!message.is_object()) refuse("не объект");
  return message;
}

// "type" is accepted without being listed, and text_member demands it at the end. Whether the type
// is the expected one is left to the caller.
std::string message_type(const Json& message, std::initializer_list<const char*> required,
                         std::initializer_list<const char*> optional) {
  if (!message.is_object()) refuse("не объект");
  for (const auto& item : message.items()) {
    const std::string& key = item.key();
    const auto named = [&](const char* k) { return key == k; };
    if (key != "type" && std::none_of(required.begin(), required.end(), named) &&
        std::none_of(optional.begin(), optional.end(), named)) {
      refuse("неизвестное поле «" + key + "»");
    }
  }
  for (const char* key : required) {
    if (!message.contains(key)) refuse(std::string("нет поля «") + key + "»");
  }
  return text_member(message, "type");
}

std::string text_member(const Json& message, const char* key) {
  const auto it = message.find(key);
  if (it == message.end() || !it->is_string()) refuse(std::string("поле «") + key + "» не текст");
  return it->get<std::string>();
}

std::uint64_t count_member(const Json& message, const char* key, std::uint64_t max) {
  const auto it = message.find(key);
  // A whole number, written signed or not; never a fraction, a negative one or text.
  const bool whole = it != message.end() && it->is_number_integer() &&
                     (it->is_number_unsigned() || it->get<std::int64_t>() >= 0);
  // The order matters: `whole` is tested first, so a missing member is never read and -1 is never
  // converted to a huge unsigned number. `max` itself is accepted.
  if (!whole || it->get<std::uint64_t>() > max) refuse(std::string("поле «") + key + "» не число");
  return it->get<std::uint64_t>();
}

Json tunnel_to_message(const profile::VlessProfile& tunnel) { return profile::tunnel_to_json(tunnel); }

profile::VlessProfile tunnel_from_message(const Json& record) {
  // The stored form's members and types, then the bounds a message must keep.
  profile::VlessProfile t;
  try {
    t = profile::tunnel_from_json(record, REFUSED);
  } catch (const Error& e) {
    // Rethrown with the same text, so that a malformed record has the same error kind as the
    // refusals below.
    throw Error(e.what(), ErrorKind::ProtocolError);
  }
  for (const FieldRule& rule : TEXT_FIELDS) {
    const std::string& value = t.*rule.field;
    if (value.size() > rule.max_bytes) refuse(std::string("поле «") + rule.key + "» слишком длинное");
    if (!clean(value, rule.host_like)) refuse(std::string("недопустимые символы в поле «") + rule.key + "»");
  }
  if (t.port < 1 || t.port > 65535) refuse("порт вне 1–65535");
  if (t.uuid.empty() || t.server.empty()) refuse("пустой адрес или идентификатор");
  // Supported as the importer keeps it (Vision over REALITY's TCP only); a flow on a WebSocket
  // tunnel, which the link reader never keeps, is refused too.
  if (!profile::detail::_is_supported_profile(t) || (!t.flow.empty() && t.security != "reality")) {
    refuse("неподдерживаемый туннель");
  }
  return t;
}

// Checks nothing itself: an empty tunnel list is still built into a message, and
// launch_from_message refuses it on arrival.
Json launch_to_message(const LaunchRequest& request) {
  Json message = typed_message("start");
  Json tunnels = Json::array();
  for (const auto& t : request.tunnels) tunnels.push_back(tunnel_to_message(t));
  message["tunnels"] = std::move(tunnels);
  message["test_url"] = request.test_url;
  message["direct_suffixes"] = request.builtin_suffixes ? "builtin" : "none";
  return message;
}

LaunchRequest launch_from_message(const Json& message) {
  // Has to come first: it proves that all three members exist, which the at() below relies on.
  if (message_type(message, {"tunnels", "test_url", "direct_suffixes"}) != "start") refuse("не запуск");
  const Json& tunnels = message.at("tunnels");
  if (!tunnels.is_array() || tunnels.empty() || tunnels.size() > MAX_TUNNELS) refuse("список туннелей");
  LaunchRequest request;
  for (const Json& record : tunnels) request.tunnels.push_back(tunnel_from_message(record));
  request.test_url = text_member(message, "test_url");
  const std::string& url = request.test_url;
  const bool scheme = url.rfind("https://", 0) == 0 || url.rfind("http://", 0) == 0;
  const bool printable = std::all_of(url.begin(), url.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && c != '"' && c != '\\';
  });
  if (!scheme || !printable || url.size() > 2048) refuse("адрес проверки");
  const std::string suffixes = text_member(message, "direct_suffixes");
  // An unknown word is refused rather than read as "none", which would silently switch the
  // built-in suffixes off.
  if (suffixes != "builtin" && suffixes != "none") refuse("список прямых доменов");
  request.builtin_suffixes = suffixes == "builtin";
  return request;
}

}  // namespace orvelvpn::engine
