#include "engine/tunnel_protocol.hpp"

#include <algorithm>
#include <array>

#include "common/error.hpp"

namespace orvelvpn::engine {
namespace {

[[noreturn]] void refuse(const std::string& what) {
  throw Error("Сообщение службы туннеля отклонено: " + what, ErrorKind::ProtocolError);
}

struct FieldRule {
  const char* key;
  std::size_t max_bytes;
  bool host_like;  // no blanks either
  bool required;
};

// The record's text fields, in the stored order; port sits between server and security.
constexpr std::array<FieldRule, 11> TEXT_FIELDS{{
    {"name", 1024, false, true},
    {"uuid", 256, true, true},
    {"server", 255, true, true},
    {"security", 16, true, true},
    {"transport", 16, true, true},
    {"sni", 255, true, false},
    {"public_key", 256, true, false},
    {"short_id", 64, true, false},
    {"ws_path", 2048, false, false},
    {"ws_host", 255, true, false},
    {"flow", 32, true, false},
}};

// No C0 or C1 control character and no DEL; host-like values also no blank of any kind.
bool clean(const std::string& value, bool host_like) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (host_like && c == ' ') return false;
    // U+0080..U+009F are C2 80..C2 9F; U+00A0 (no-break space) is C2 A0.
    if (c == 0xc2 && i + 1 < value.size()) {
      const auto d = static_cast<unsigned char>(value[i + 1]);
      if (d >= 0x80 && d <= 0x9f) return false;
      if (host_like && d == 0xa0) return false;
    }
    if (host_like && c >= 0x80) return false;
  }
  return true;
}

std::string checked_text(const Json& record, const FieldRule& rule) {
  const auto it = record.find(rule.key);
  if (it == record.end()) {
    if (rule.required) refuse(std::string("нет поля «") + rule.key + "»");
    return {};
  }
  if (!it->is_string()) refuse(std::string("поле «") + rule.key + "» не текст");
  const auto& value = it->get_ref<const std::string&>();
  if (value.size() > rule.max_bytes) refuse(std::string("поле «") + rule.key + "» слишком длинное");
  if (!clean(value, rule.host_like)) refuse(std::string("недопустимые символы в поле «") + rule.key + "»");
  return value;
}

}  // namespace

std::string frame_message(const Json& message) {
  const std::string body = message.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (body.size() > MAX_MESSAGE_BYTES) refuse("слишком большое");
  std::string framed(4, '\0');
  const auto n = static_cast<std::uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) framed[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xff);
  return framed + body;
}

bool send_message(platform::LocalConnection& connection, const Json& message) {
  const std::string framed = frame_message(message);
  return connection.write_all(framed.data(), framed.size());
}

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
  if (!whole || it->get<std::uint64_t>() > max) refuse(std::string("поле «") + key + "» не число");
  return it->get<std::uint64_t>();
}

Json tunnel_to_message(const profile::VlessProfile& tunnel) {
  Json record = Json::object();
  record["name"] = tunnel.name;
  record["uuid"] = tunnel.uuid;
  record["server"] = tunnel.server;
  record["port"] = tunnel.port;
  record["security"] = tunnel.security;
  record["transport"] = tunnel.transport;
  record["sni"] = tunnel.sni;
  record["public_key"] = tunnel.public_key;
  record["short_id"] = tunnel.short_id;
  record["ws_path"] = tunnel.ws_path;
  record["ws_host"] = tunnel.ws_host;
  if (!tunnel.flow.empty()) record["flow"] = tunnel.flow;
  return record;
}

profile::VlessProfile tunnel_from_message(const Json& record) {
  if (!record.is_object()) refuse("туннель не объект");
  for (const auto& item : record.items()) {
    const std::string& key = item.key();
    const bool known = key == "port" || std::any_of(TEXT_FIELDS.begin(), TEXT_FIELDS.end(),
                                                    [&](const FieldRule& r) { return key == r.key; });
    if (!known) refuse("неизвестное поле туннеля «" + key + "»");
  }
  profile::VlessProfile t;
  t.name = checked_text(record, TEXT_FIELDS[0]);
  t.uuid = checked_text(record, TEXT_FIELDS[1]);
  t.server = checked_text(record, TEXT_FIELDS[2]);
  t.port = static_cast<int>(count_member(record, "port", 65535));
  t.security = checked_text(record, TEXT_FIELDS[3]);
  t.transport = checked_text(record, TEXT_FIELDS[4]);
  t.sni = checked_text(record, TEXT_FIELDS[5]);
  t.public_key = checked_text(record, TEXT_FIELDS[6]);
  t.short_id = checked_text(record, TEXT_FIELDS[7]);
  t.ws_path = checked_text(record, TEXT_FIELDS[8]);
  t.ws_host = checked_text(record, TEXT_FIELDS[9]);
  t.flow = checked_text(record, TEXT_FIELDS[10]);
  if (t.port == 0) refuse("порт 0");
  if (t.uuid.empty() || t.server.empty()) refuse("пустой адрес или идентификатор");
  const bool wss = t.security == "tls" && t.transport == "ws";
  const bool reality = t.security == "reality" && (t.transport == "tcp" || t.transport.empty()) &&
                       !t.public_key.empty() && !t.short_id.empty();
  if (!wss && !reality) refuse("неподдерживаемый туннель");
  // Vision runs over REALITY's TCP only; no other flow is known.
  if (!t.flow.empty() && (t.flow != "xtls-rprx-vision" || !reality)) refuse("неподдерживаемый flow");
  return t;
}

Json launch_to_message(const LaunchRequest& request) {
  Json message = Json::object();
  message["type"] = "start";
  Json tunnels = Json::array();
  for (const auto& t : request.tunnels) tunnels.push_back(tunnel_to_message(t));
  message["tunnels"] = std::move(tunnels);
  message["test_url"] = request.test_url;
  message["direct_suffixes"] = request.builtin_suffixes ? "builtin" : "none";
  return message;
}

LaunchRequest launch_from_message(const Json& message) {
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
  if (suffixes != "builtin" && suffixes != "none") refuse("список прямых доменов");
  request.builtin_suffixes = suffixes == "builtin";
  return request;
}

}  // namespace orvelvpn::engine
