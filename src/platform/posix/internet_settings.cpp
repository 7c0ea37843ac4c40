// The stand-in for the registry key on systems without one: typed values in a JSON file
// below the user profile, so that the program and its tests behave as on Windows.
#include "platform/internet_settings.hpp"

#include <mutex>
#include <system_error>

#include "common/json_file.hpp"
#include "platform/internet_settings_internal.hpp"
#include "platform/paths.hpp"

namespace orvelvpn::platform {

namespace {

// Serialises read-modify-write of the file within the process.
std::mutex& file_mutex() {
  // Built on first use, so it is ready whichever static object asks first. It is not recursive:
  // load takes no lock itself, and its callers hold this one.
  static std::mutex m;
  return m;
}

bool file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// Call with file_mutex held. A missing file stands for a missing registry key, so nothing here
// creates it; a file whose top level is not an object is an error.
Json load(const std::filesystem::path& path) {
  if (!file_exists(path)) throw detail::key_missing_error();
  Json doc = json_file::read(path);
  if (!doc.is_object()) throw Error(path_to_utf8(path) + ": ожидался объект JSON", ErrorKind::OSError);
  return doc;
}

// Tells absent from malformed: no "values" object or no such name gives an empty result, while an
// entry without "type" and "data", or with a type and data that do not match, throws.
std::optional<SettingsValue> value_of(const Json& doc, const std::string& name) {
  auto values = doc.find("values");
  if (values == doc.end() || !values->is_object()) return std::nullopt;
  auto it = values->find(name);
  if (it == values->end()) return std::nullopt;
  const Json& v = *it;
  if (!v.is_object() || !v.contains("type") || !v.contains("data"))
    throw detail::unsupported_type_error(name);
  const Json& type = v["type"];
  const Json& data = v["data"];
  // Negative and fractional numbers are not unsigned and fall through to the throw at the end.
  // 4294967296 is refused as REG_DWORD, being one above the 32-bit maximum, but accepted as
  // REG_QWORD.
  if ((type == "REG_DWORD" || type == "REG_QWORD") && data.is_number_unsigned()) {
    std::uint64_t n = data.get<std::uint64_t>();
    if (type == "REG_DWORD" && n > 0xFFFFFFFFu) throw detail::unsupported_type_error(name);
    return SettingsValue::of_number(n);
  }
  if (type == "REG_SZ" && data.is_string()) return SettingsValue::of_string(data.get<std::string>());
  if (type == "REG_EXPAND_SZ" && data.is_string())
    return SettingsValue::of_expandable(data.get<std::string>());
  throw detail::unsupported_type_error(name);
}

// An open key over a copy of the document taken at open. Queries read that copy without a lock, so
// they do not see what another key writes later until this key sets a value itself.
class FileKey : public InternetSettingsKey {
 public:
  FileKey(std::filesystem::path path, Json snapshot, bool for_setting)
      : path_(std::move(path)), snapshot_(std::move(snapshot)), for_setting_(for_setting) {}

  std::optional<SettingsValue> query(const std::string& name) override { return value_of(snapshot_, name); }

  void set_dword(const std::string& name, std::uint32_t value) override {
    set(name, Json{{"type", "REG_DWORD"}, {"data", value}});
  }
  void set_string(const std::string& name, const std::string& value) override {
    set(name, Json{{"type", "REG_SZ"}, {"data", value}});
  }

 private:
  void set(const std::string& name, Json value) {
    if (!for_setting_) throw detail::access_denied_error();
    std::lock_guard lock(file_mutex());
    // The file is read again rather than written back from the snapshot, which would undo values
    // that other keys have stored since this one was opened. It also throws if the file has gone
    // in the meantime.
    Json doc = load(path_);
    // A "values" member that is missing or not an object is replaced by an empty object, so the
    // assignment below has somewhere to go.
    if (!doc.contains("values") || !doc["values"].is_object()) doc["values"] = Json::object();
    doc["values"][name] = std::move(value);
    json_file::write(path_, doc);
    // Reached only when the write succeeded; after a failed write the snapshot still shows the old
    // values.
    snapshot_ = std::move(doc);
  }

  std::filesystem::path path_;
  Json snapshot_;
  bool for_setting_;
};

class FileStore : public InternetSettingsStore {
 public:
  std::unique_ptr<InternetSettingsKey> open_for_reading() override { return open(false); }
  std::unique_ptr<InternetSettingsKey> open_for_setting() override { return open(true); }

  void notify(std::uint32_t) noexcept override {
    try {
      std::lock_guard lock(file_mutex());
      const auto path = internet_settings_file();
      if (!file_exists(path)) return;  // no key, nothing to record the count in
      Json doc = load(path);
      auto it = doc.find("notifications");
      // A missing counter, or one that is not an unsigned number, counts as 0, so the first
      // notification stores 1.
      std::uint64_t count = it != doc.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
      doc["notifications"] = count + 1;
      json_file::write(path, doc);
    } catch (...) {
      // Like InternetSetOptionW, whose result nobody examines.
    }
  }

 private:
  // The lock covers the load, so a key is not opened on a file that another thread of this process
  // is halfway through rewriting.
  std::unique_ptr<InternetSettingsKey> open(bool for_setting) {
    std::lock_guard lock(file_mutex());
    auto path = internet_settings_file();
    Json doc = load(path);
    return std::make_unique<FileKey>(std::move(path), std::move(doc), for_setting);
  }
};

}  // namespace

std::filesystem::path internet_settings_file() {
  return user_profile_dir() / ".orvelvpn-internet-settings.json";
}

InternetSettingsStore& system_internet_settings() {
  static FileStore store;
  return store;
}

}  // namespace orvelvpn::platform
