#include "proxy/system_proxy.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "common/error.hpp"
#include "common/json_file.hpp"
#include "common/os_error.hpp"
#include "common/text.hpp"
#include "platform/paths.hpp"
#include "platform/socket.hpp"
#include "proxy/system_proxy_internal.hpp"

namespace orvelvpn::proxy {

namespace {

constexpr std::int64_t INT_MAX64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t INT_MIN64 = std::numeric_limits<std::int64_t>::min();

// A plain cast would turn 2^63 and above into negative numbers; here 2^63 becomes 2^63-1, which
// to_dword still refuses as too large.
std::int64_t saturate(std::uint64_t n) { return n > std::uint64_t(INT_MAX64) ? INT_MAX64 : std::int64_t(n); }

Error not_an_integer(const std::string& name, const std::string& text) {
  return Error("Значение " + name + " не является целым числом: \"" + text + "\"", ErrorKind::ValueError);
}

// Accepts 0..4294967295. Clamped input from the readers lies far outside that range, so it ends
// here as an error instead of being cut to its low 32 bits.
std::uint32_t to_dword(const std::string& name, std::int64_t value) {
  if (value < 0 || value > std::int64_t(std::numeric_limits<std::uint32_t>::max())) {
    throw Error("Значение " + name + " не помещается в DWORD: " + std::to_string(value),
                ErrorKind::OverflowError);
  }
  return std::uint32_t(value);
}

// Integer fields of previous_proxy.json: integers, numbers truncated toward zero, booleans,
// and strings holding a decimal integer. Out-of-range numbers saturate, so that their write
// fails just as an exact value would.
std::int64_t json_integer(const Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end()) return 0;
  const Json& v = *it;
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  // Must precede the signed test: the JSON library's is_number_integer is also true for unsigned
  // values, and reading one above 2^63-1 as signed would wrap.
  if (v.is_number_unsigned()) return saturate(v.get<std::uint64_t>());
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
    // The bound is 2^63, because 2^63-1 has no exact double. -2^63 is exact and fits, hence the
    // strict comparison below. Both tests come before the cast, which is undefined for values out
    // of range; -3.7 arrives here as -3.
    if (d >= 9223372036854775808.0) return INT_MAX64;
    if (d < -9223372036854775808.0) return INT_MIN64;
    return std::int64_t(d);
  }
  if (v.is_string()) {
    // Text that is no decimal integer, the empty string included, falls through to the throw
    // below.
    auto parsed = detail::_parse_decimal(v.get<std::string>());
    if (parsed) return *parsed;
  }
  throw Error(std::string("Недопустимое значение ") + key + " в previous_proxy.json", ErrorKind::ValueError);
}

// Text fields take strings unchanged and numbers as their JSON text; anything else is refused.
std::string json_text(const Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return it->dump();
  throw Error(std::string("Недопустимое значение ") + key + " в previous_proxy.json", ErrorKind::ValueError);
}

ProxyState state_from_json(const Json& doc) {
  if (!doc.is_object()) throw Error("previous_proxy.json не является объектом JSON", ErrorKind::ValueError);
  return ProxyState(json_integer(doc, "proxy_enable"), json_text(doc, "proxy_server"),
                    json_text(doc, "proxy_override"), json_text(doc, "auto_config_url"),
                    json_integer(doc, "auto_detect"));
}

bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link whose target is gone still counts as
  // present and can be removed.
  auto status = std::filesystem::symlink_status(path, ec);
  // An error other than "not found" still means something may be there; reading it will tell.
  if (ec) return ec != std::errc::no_such_file_or_directory;
  return status.type() != std::filesystem::file_type::not_found;
}

}  // namespace

std::filesystem::path PREVIOUS_PROXY_PATH() {
  return platform::user_profile_dir() / "AppData" / "Roaming" / "OrvelVPN" / "previous_proxy.json";
}

std::optional<std::int64_t> detail::_parse_decimal(const std::string& text) {
  std::string s = text::trim(text);
  std::size_t i = 0;
  bool negative = false;
  // At most one sign is taken; "+-5" fails at the second sign, which is not a digit.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) return std::nullopt;
  std::uint64_t magnitude = 0;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    unsigned digit = unsigned(s[i] - '0');
    // Tests magnitude * 10 + digit > 2^64-1 without computing it. With magnitude
    // 1844674407370955161, digit 5 still fits and digit 6 does not. The loop goes on after an
    // overflow, so a later non-digit still rejects the text rather than letting it saturate.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      overflow = true;
    } else {
      magnitude = magnitude * 10 + digit;
    }
  }
  if (negative) {
    // A magnitude of exactly 2^63 also lands here and gets its exact value, -2^63; converting it
    // to signed before negating would not work.
    if (overflow || magnitude > std::uint64_t(INT_MAX64)) return INT_MIN64;
    return -std::int64_t(magnitude);
  }
  return overflow ? INT_MAX64 : saturate(magnitude);
}

std::int64_t detail::_read_value(platform::InternetSettingsKey& key, const std::string& name,
                                 std::int64_t fallback) {
  // An absent value gives the fallback, but a present empty string does not: it has no digits, so
  // it throws.
  auto value = key.query(name);
  if (!value) return fallback;
  if (value->type == platform::SettingsValue::Type::number) return saturate(value->number);
  auto parsed = _parse_decimal(value->text);
  if (!parsed) throw not_an_integer(name, value->text);
  return *parsed;
}

std::string detail::_read_value(platform::InternetSettingsKey& key, const std::string& name,
                                const std::string& fallback) {
  auto value = key.query(name);
  if (!value) return fallback;
  if (value->type == platform::SettingsValue::Type::number) return std::to_string(value->number);
  return value->text;
}

ProxyState read_proxy_state() {
  auto key = platform::internet_settings().open_for_reading();
  // The type of the fallback picks the _read_value overload, integer or text. A throw in any of
  // these reads abandons the whole result, so callers never see a half-filled state.
  std::int64_t enable = detail::_read_value(*key, "ProxyEnable", std::int64_t{0});
  std::string server = detail::_read_value(*key, "ProxyServer", std::string());
  std::string override_list = detail::_read_value(*key, "ProxyOverride", std::string());
  std::string auto_config = detail::_read_value(*key, "AutoConfigURL", std::string());
  std::int64_t auto_detect = detail::_read_value(*key, "AutoDetect", std::int64_t{0});
  return ProxyState(enable, std::move(server), std::move(override_list), std::move(auto_config), auto_detect);
}

void detail::_notify_windows() {
  auto& store = platform::internet_settings();
  store.notify(platform::INTERNET_OPTION_SETTINGS_CHANGED);
  store.notify(platform::INTERNET_OPTION_REFRESH);
}

void write_proxy_state(const ProxyState& state) {
  {
    // The inner block closes over the key, so its handle object is gone before the notification
    // makes other programs look at the settings. proxy_enable is range-checked before the first
    // value is set, auto_detect only after four have been.
    auto key = platform::internet_settings().open_for_setting();
    key->set_dword("ProxyEnable", to_dword("ProxyEnable", state.proxy_enable));
    key->set_string("ProxyServer", state.proxy_server);
    key->set_string("ProxyOverride", state.proxy_override);
    key->set_string("AutoConfigURL", state.auto_config_url);
    key->set_dword("AutoDetect", to_dword("AutoDetect", state.auto_detect));
  }
  detail::_notify_windows();
}

bool has_unrestored_proxy() { return path_exists(PREVIOUS_PROXY_PATH()); }

bool restore_previous_proxy() {
  const auto path = PREVIOUS_PROXY_PATH();
  if (!path_exists(path)) return false;

  bool restored = false;
  try {
    // Reading and conversion finish before write_proxy_state starts, so a file that cannot be
    // parsed changes nothing in the registry.
    write_proxy_state(state_from_json(json_file::read(path)));
    restored = true;
  } catch (const std::exception&) {
    // The saved copy is applied at most once; a damaged one is dropped without a word.
  }

  std::error_code ec;
  std::filesystem::remove(path, ec);
  // A file that vanished in the meantime counts as deleted. Otherwise the throw replaces the
  // result, even when the settings above were already written.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    throw Error("Не удалось удалить " + platform::path_to_utf8(path) + ": " + os_error_text(ec),
                ErrorKind::OSError);
  }
  return restored;
}

std::optional<int> detail::_managed_proxy_port(const ProxyState& state, std::span<const int> ports) {
  // Only U+0020 goes. ASCII lower-casing suffices: no other character lower-cases into
  // the ASCII letters of "localhost". Whether a blank stood before a character is kept,
  // since a blank is a left edge too.
  std::string normalized;
  std::vector<bool> after_blank;
  bool blank = false;
  for (char c : state.proxy_server) {
    if (c == ' ') {
      blank = true;
      continue;
    }
    normalized.push_back(c);
    after_blank.push_back(blank);
    blank = false;
  }
  normalized = text::ascii_lower(normalized);
  // The host begins the value or follows what no host name holds (proxy.corp-notlocalhost
  // and 10.127.0.0.1 are other hosts); a further digit after the port makes it another
  // port (127.0.0.1:20800 is the user's own proxy, not our 2080).
  const auto names = [&](const std::string& needle) {
    for (auto at = normalized.find(needle); at != std::string::npos; at = normalized.find(needle, at + 1)) {
      const bool left_edge = at == 0 || after_blank[at] || normalized[at - 1] == '=' ||
                             normalized[at - 1] == ';' || normalized[at - 1] == '/';
      const std::size_t next = at + needle.size();
      if (left_edge && (next == normalized.size() || normalized[next] < '0' || normalized[next] > '9')) {
        return true;
      }
    }
    return false;
  };
  for (int port : ports) {
    const std::string suffix = ":" + std::to_string(port);
    if (names("127.0.0.1" + suffix) || names("localhost" + suffix)) return port;
  }
  return std::nullopt;
}

bool detail::_uses_orvelvpn_loopback_proxy(const ProxyState& state, std::span<const int> ports) {
  return _managed_proxy_port(state, ports).has_value();
}

bool detail::_is_local_port_open(int port) {
  return platform::connect_loopback(port, PORT_PROBE_TIMEOUT).has_value();
}

bool detail::_clear_dead_orvelvpn_proxy(std::span<const int> ports) {
  ProxyState state = read_proxy_state();
  // The cheap tests come first, so the probe, which may take up to its time-out, runs only for an
  // enabled proxy that names a managed port.
  if (state.proxy_enable == 0) return false;
  auto port = _managed_proxy_port(state, ports);
  if (!port || _is_local_port_open(*port)) return false;
  // Only the switch and the server text are reset; the bypass list, script address and
  // auto-detection are written back as read.
  write_proxy_state(ProxyState(0, "", state.proxy_override, state.auto_config_url, state.auto_detect));
  return true;
}

bool clear_dead_orvelvpn_proxy() { return detail::_clear_dead_orvelvpn_proxy(MANAGED_PROXY_PORTS); }

}  // namespace orvelvpn::proxy
