/*
 * Keeps the settings and the imported tunnels as JSON files in one directory under the user's
 * roaming application data, and turns them into checked values and back. Saving, and loading the
 * settings, first pass through ensure_dirs, which makes the directories, copies a former directory
 * on first use and, once the instance is claimed, sweeps out leftover temporaries. load_profile
 * does not, so a former directory's profile is visible only after one of the other calls has
 * copied it. Reading is lenient for settings, where odd values become defaults, and strict for
 * tunnels, where one malformed record rejects the profile. Writing and resetting the profile share
 * a recursive lock.
 */
#include "profile/data_files.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <system_error>

#include "common/error.hpp"
#include "common/os_error.hpp"
#include "platform/paths.hpp"
#include "profile/links_internal.hpp"

namespace orvelvpn::profile {

namespace fs = std::filesystem;

namespace {

constexpr const char* DEFAULT_SERVER = "Авто · рекомендуется";
constexpr const char* NO_USABLE_TUNNELS = "Сохранённый профиль не содержит совместимых серверов";

// Field names of a stored tunnel, in record order; the first six have no default.
constexpr std::array<const char*, 12> TUNNEL_KEYS = {"name",     "uuid",      "server",  "port",
                                                     "security", "transport", "sni",     "public_key",
                                                     "short_id", "ws_path",   "ws_host", "flow"};
// tunnel_from_json demands the entries before this index, so a new optional field belongs behind
// "transport"; placed earlier, it would make records without it unreadable.
constexpr size_t REQUIRED_TUNNEL_KEYS = 6;

// The files of the data directory that go through the atomic writer.
constexpr std::array<const char*, 3> STATE_FILES = {"profile.json", "settings.json", "sing-box.json"};

// No path is cached here; the functions built on this one compute theirs again at each call.
fs::path roaming_dir() { return platform::user_profile_dir() / "AppData" / "Roaming"; }

std::string utf8_of(const fs::path& p) { return platform::path_to_utf8(p); }

[[noreturn]] void fail_fs(const std::string& what, const std::error_code& ec) {
  throw Error(what + ": " + os_error_text(ec), ErrorKind::OSError);
}

[[noreturn]] void fail_defect(const std::string& what, std::string_view prefix = STORED_TUNNEL_DEFECT) {
  throw Error(std::string(prefix) + what, ErrorKind::ValueError);
}

// False for null, false, zero and empty text, arrays and objects.
bool truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return v.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      // Negative zero compares equal to 0.0 and so counts as false too.
      return v.get<double>() != 0.0;
    case Json::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !v.empty();
    default:
      return false;
  }
}

// A string as it stands; anything else in its JSON form (a number in decimal, true, ...).
std::string as_text(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// Absent, null, false, zero or "" give empty text.
std::string optional_text(const Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end()) return {};
  const Json& v = *it;
  // Narrower than truthy: an empty array or object is not blank here and comes back as its JSON
  // text, "[]" or "{}".
  if (v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_number() && !truthy(v)) ||
      (v.is_string() && v.get_ref<const std::string&>().empty())) {
    return {};
  }
  return as_text(v);
}

// Takes a value of any type: 1 and even the text "false" give true, while 0, "" and an absent key
// give false.
bool flag(const Json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && truthy(*it);
}

// Replaces the short identifiers in older settings with the names used now; any other text passes
// through. Only loading maps, so the file keeps the old identifier until settings are saved again.
std::string map_legacy_server(std::string server) {
  if (server == "auto") return DEFAULT_SERVER;
  if (server == "de1") return "Германия";
  if (server == "fi1") return "Финляндия";
  return server;
}

Json default_settings() {
  Json s = Json::object();
  s["auto_connect"] = false;
  s["telegram_proxy_prompted"] = false;
  s["server"] = DEFAULT_SERVER;
  return s;
}

// The reference points into obj and lasts only as long as that document is unchanged. The key must
// exist, since at() would otherwise throw the JSON library's own error without the prefix; callers
// check for it first.
const std::string& text_field(const Json& obj, const char* key, std::string_view prefix) {
  const Json& v = obj.at(key);
  if (!v.is_string()) fail_defect(std::string("поле «") + key + "» не является строкой", prefix);
  return v.get_ref<const std::string&>();
}

}  // namespace

fs::path APP_DIR() { return roaming_dir() / "OrvelVPN"; }
fs::path OLD_APP_DIR() { return roaming_dir() / "NeritVPN"; }
fs::path LOG_DIR() { return APP_DIR() / "logs"; }
fs::path SETTINGS_PATH() { return APP_DIR() / "settings.json"; }
fs::path PROFILE_PATH() { return APP_DIR() / "profile.json"; }
fs::path SING_BOX_CONFIG_PATH() { return APP_DIR() / "sing-box.json"; }
// Hands over the root and the path below it separately instead of joining them.
platform::FileBelow data_file(const fs::path& relative) { return {APP_DIR(), relative}; }
platform::FileBelow APP_LOG_FILE() { return data_file(fs::path("logs") / "orvelvpn-app.log"); }
platform::FileBelow SING_BOX_LOG_FILE() { return data_file(fs::path("logs") / "sing-box.log"); }

namespace {

// Atomic because set_instance_claimed changes both flags without holding the mutex of ensure_dirs.
std::atomic<bool> instance_claimed{false};
std::atomic<bool> temporaries_swept{false};

// Errors are ignored: a temporary that cannot go now goes at a later start.
void remove_leftover_temporaries(const fs::path& app_dir) {
  std::error_code ec;
  for (fs::directory_iterator it(app_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = platform::path_to_utf8(it->path().filename());
    const bool ours = std::any_of(STATE_FILES.begin(), STATE_FILES.end(), [&](const char* target) {
      return json_file::is_temporary_of(name, target);
    });
    // Separate from ec, which the loop condition reads: a file that cannot be examined or removed
    // must not end the sweep of the others.
    std::error_code ignored;
    if (ours && it->is_regular_file(ignored)) fs::remove(it->path(), ignored);
  }
}

}  // namespace

// Claiming arms one sweep, which the next ensure_dirs call carries out; claiming again arms
// another.
void set_instance_claimed(bool claimed) {
  instance_claimed = claimed;
  temporaries_swept = false;
}

void ensure_dirs() {
  // Two first calls at once must not both copy the former directory.
  static std::mutex mutex;
  // save_profile arrives here already holding profile_lock(), so nothing under this mutex may ask
  // for that lock, or two threads could block each other.
  std::lock_guard lock(mutex);
  const fs::path app_dir = APP_DIR();
  const fs::path old_dir = OLD_APP_DIR();
  std::error_code ec;
  bool app_exists = fs::exists(app_dir, ec);
  // A missing directory is no error, just a false result; ec is set only when its state could not
  // be determined.
  if (ec) fail_fs("Не удалось проверить папку " + utf8_of(app_dir), ec);
  if (!app_exists && fs::is_directory(old_dir, ec)) {
    // Made first, so that the copy lands in a directory that is private from the start;
    // then the former directory's entries go into it one by one.
    platform::create_private_directories(app_dir, ec);
    if (!ec) {
      fs::directory_iterator it(old_dir, ec);
      for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        fs::copy(it->path(), app_dir / it->path().filename(), fs::copy_options::recursive, ec);
        // Leaves before the loop's increment, which would overwrite ec and lose the copy's
        // failure.
        if (ec) break;
      }
    }
    if (ec) fail_fs("Не удалось скопировать папку " + utf8_of(old_dir) + " в " + utf8_of(app_dir), ec);
  }
  // Runs at each call, not just the first, so a logs directory deleted meanwhile comes back.
  for (const fs::path& dir : {app_dir, LOG_DIR()}) {
    platform::create_private_directories(dir, ec);
    if (ec) fail_fs("Не удалось создать папку " + utf8_of(dir), ec);
  }
  // The claim is tested first, so calls made before it do not use up the single sweep; exchange
  // then lets only one call through.
  if (instance_claimed && !temporaries_swept.exchange(true)) remove_leftover_temporaries(app_dir);
}

Json load_settings() {
  // Stands outside the try below: a directory that cannot be made reaches the caller as an error,
  // while an unreadable file only yields the defaults.
  ensure_dirs();
  const fs::path path = SETTINGS_PATH();
  std::error_code ec;
  if (!fs::exists(path, ec)) return default_settings();
  Json doc;
  try {
    doc = json_file::read(path);
  } catch (const std::exception&) {
    return default_settings();
  }
  if (!doc.is_object()) return default_settings();

  // Built afresh from three known members, so anything else in the file is not carried into the
  // result.
  Json settings = Json::object();
  settings["auto_connect"] = flag(doc, "auto_connect");
  settings["telegram_proxy_prompted"] = flag(doc, "telegram_proxy_prompted");
  auto server = doc.find("server");
  // For example "de1" becomes "Германия", the number 7 becomes "7", and 0, "" or an absent member
  // gives the default.
  settings["server"] =
      map_legacy_server(server != doc.end() && truthy(*server) ? as_text(*server) : DEFAULT_SERVER);
  return settings;
}

void save_settings(const Json& settings) {
  ensure_dirs();
  json_file::write(SETTINGS_PATH(), settings);
}

// The record holds typed fields, so a value of another type is a defect rather than converted.
VlessProfile tunnel_from_json(const Json& obj, std::string_view defect) {
  if (!obj.is_object()) fail_defect("сервер записан не объектом", defect);
  // A plain name rather than a structured binding: clang 14 cannot capture one in a lambda.
  for (const auto& item : obj.items()) {
    const std::string& key = item.key();
    // A misspelt field is thus reported by name instead of being silently ignored. A field added
    // to the record must be listed in TUNNEL_KEYS too.
    if (std::find_if(TUNNEL_KEYS.begin(), TUNNEL_KEYS.end(), [&](const char* k) { return key == k; }) ==
        TUNNEL_KEYS.end()) {
      fail_defect("неизвестное поле «" + key + "»", defect);
    }
  }
  for (size_t i = 0; i < REQUIRED_TUNNEL_KEYS; ++i) {
    if (!obj.contains(TUNNEL_KEYS[i])) fail_defect(std::string("нет поля «") + TUNNEL_KEYS[i] + "»", defect);
  }
  const Json& port = obj.at("port");
  // The parser stores non-negative integers as unsigned and negative ones as signed, and
  // is_number_integer is true for both, hence the exclusion in the second half. 443 passes the
  // first half, -1 the second; 3000000000 exceeds INT_MAX and 443.0 is a float, so both fail. Only
  // the fit into an int is tested.
  bool port_ok = (port.is_number_unsigned() && port.get<std::uint64_t>() <= INT_MAX) ||
                 (port.is_number_integer() && !port.is_number_unsigned() &&
                  port.get<std::int64_t>() >= INT_MIN && port.get<std::int64_t>() <= INT_MAX);
  if (!port_ok) fail_defect("поле «port» не является целым числом", defect);

  // Only absence gives empty text; a member that is present but null or a number is still a
  // defect.
  auto optional = [&](const char* key) {
    return obj.contains(key) ? text_field(obj, key, defect) : std::string();
  };
  VlessProfile p;
  p.name = text_field(obj, "name", defect);
  p.uuid = text_field(obj, "uuid", defect);
  p.server = text_field(obj, "server", defect);
  p.port = static_cast<int>(port.get<std::int64_t>());
  p.security = text_field(obj, "security", defect);
  p.transport = text_field(obj, "transport", defect);
  p.sni = optional("sni");
  p.public_key = optional("public_key");
  p.short_id = optional("short_id");
  p.ws_path = optional("ws_path");
  p.ws_host = optional("ws_host");
  p.flow = optional("flow");
  return p;
}

// The counterpart of tunnel_from_json, which refuses unknown keys: whatever is written here must
// also appear in TUNNEL_KEYS.
Json tunnel_to_json(const VlessProfile& p) {
  Json t = Json::object();
  t["name"] = p.name;
  t["uuid"] = p.uuid;
  t["server"] = p.server;
  t["port"] = p.port;
  t["security"] = p.security;
  t["transport"] = p.transport;
  t["sni"] = p.sni;
  t["public_key"] = p.public_key;
  t["short_id"] = p.short_id;
  t["ws_path"] = p.ws_path;
  t["ws_host"] = p.ws_host;
  // Only when set: a tunnel without one is written as before the field existed.
  if (!p.flow.empty()) t["flow"] = p.flow;
  return t;
}

Json profile_to_json(const StoredProfile& profile) {
  Json tunnels = Json::array();
  for (const auto& p : profile.profiles) tunnels.push_back(tunnel_to_json(p));
  Json doc = Json::object();
  doc["local_id"] = profile.local_id;
  doc["source"] = profile.source;
  doc["cabinet_url"] = profile.cabinet_url;
  doc["public_code"] = profile.public_code;
  doc["expires_at"] = profile.expires_at;
  doc["profiles"] = std::move(tunnels);
  return doc;
}

StoredProfile profile_from_json(const Json& doc) {
  if (!doc.is_object()) fail_defect("документ не является объектом");
  auto list = doc.find("profiles");
  if (list == doc.end() || !list->is_array()) fail_defect("нет списка «profiles»");

  StoredProfile profile;
  for (const Json& element : *list) {
    VlessProfile p = tunnel_from_json(element);
    // A well-formed but unsupported tunnel is just left out, whereas a malformed one has already
    // thrown and rejected the whole document.
    if (detail::_is_supported_profile(p)) profile.profiles.push_back(std::move(p));
  }
  if (profile.profiles.empty()) throw Error(NO_USABLE_TUNNELS, ErrorKind::ValueError);
  // Lower priority numbers come first, and the stable sort keeps tunnels of equal priority in
  // their stored order.
  std::stable_sort(profile.profiles.begin(), profile.profiles.end(),
                   [](const VlessProfile& a, const VlessProfile& b) {
                     return detail::_profile_priority(a) < detail::_profile_priority(b);
                   });

  auto local_id = doc.find("local_id");
  if (local_id == doc.end()) fail_defect("нет поля «local_id»");
  // The member must exist but may have any type: a number 42 is read as "42".
  profile.local_id = as_text(*local_id);
  profile.source = optional_text(doc, "source");
  profile.cabinet_url = optional_text(doc, "cabinet_url");
  profile.public_code = optional_text(doc, "public_code");
  profile.expires_at = optional_text(doc, "expires_at");
  return profile;
}

// Recursive, so a caller can hold it across loading, changing and saving a profile although
// save_profile and reset_profile lock it again. load_profile does not take it.
std::recursive_mutex& profile_lock() {
  static std::recursive_mutex lock;
  return lock;
}

void save_profile(const StoredProfile& profile) {
  std::lock_guard lock(profile_lock());
  ensure_dirs();
  json_file::write(PROFILE_PATH(), profile_to_json(profile));
}

std::optional<StoredProfile> load_profile() {
  const fs::path path = PROFILE_PATH();
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  // Every defect means no profile; the file stays as it is until the next save or reset.
  try {
    return profile_from_json(json_file::read(path));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void reset_profile() {
  std::lock_guard lock(profile_lock());
  // The sing-box configuration holds the tunnels' credentials too; the next connection
  // writes it again.
  for (const fs::path& path : {PROFILE_PATH(), SING_BOX_CONFIG_PATH()}) {
    std::error_code ec;
    // Removing a file that is not there sets no error, so resetting twice succeeds. A real failure
    // on the profile throws before the configuration is touched.
    fs::remove(path, ec);
    if (ec) fail_fs("Не удалось удалить файл " + utf8_of(path), ec);
  }
}

}  // namespace orvelvpn::profile
