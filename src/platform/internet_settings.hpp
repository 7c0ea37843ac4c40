#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace orvelvpn::platform {

// The current user's Internet Settings key below HKEY_CURRENT_USER.
inline constexpr const char* INTERNET_SETTINGS_KEY =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// WinINet options sent after the proxy values change.
inline constexpr std::uint32_t INTERNET_OPTION_REFRESH = 37;
inline constexpr std::uint32_t INTERNET_OPTION_SETTINGS_CHANGED = 39;

// One value of the key as stored. Numbers are REG_DWORD (or REG_QWORD when read); text is
// REG_SZ or REG_EXPAND_SZ, never expanded.
struct SettingsValue {
  enum class Type { number, string, expandable_string };

  Type type = Type::number;
  std::uint64_t number = 0;
  std::string text;

  static SettingsValue of_number(std::uint64_t n) { return {Type::number, n, {}}; }
  static SettingsValue of_string(std::string s) { return {Type::string, 0, std::move(s)}; }
  static SettingsValue of_expandable(std::string s) { return {Type::expandable_string, 0, std::move(s)}; }

  bool operator==(const SettingsValue&) const = default;
};

// An open key. Every failure throws orvelvpn::Error (kind "OSError") with the system's message.
class InternetSettingsKey {
 public:
  virtual ~InternetSettingsKey() = default;

  // The value, or nothing when it does not exist. Values of other registry types (raw bytes,
  // multi-string) cannot be read: they throw.
  virtual std::optional<SettingsValue> query(const std::string& name) = 0;

  // Only on a key opened for setting.
  virtual void set_dword(const std::string& name, std::uint32_t value) = 0;
  virtual void set_string(const std::string& name, const std::string& value) = 0;
};

class InternetSettingsStore {
 public:
  virtual ~InternetSettingsStore() = default;

  // Opens the existing key; neither call ever creates it.
  virtual std::unique_ptr<InternetSettingsKey> open_for_reading() = 0;
  virtual std::unique_ptr<InternetSettingsKey> open_for_setting() = 0;

  // InternetSetOptionW with no handle, no buffer and length 0. The result is not examined,
  // so this never fails.
  virtual void notify(std::uint32_t option) noexcept = 0;
};

// The store the program uses: the one installed, else the platform's own (the registry on
// Windows, a JSON file below the user profile elsewhere).
InternetSettingsStore& internet_settings();

// Installs a store for the whole process (tests); nullptr goes back to the platform's own.
// The store must outlive its use. Gives the store installed before.
InternetSettingsStore* install_internet_settings(InternetSettingsStore* store);

// The platform's own store.
InternetSettingsStore& system_internet_settings();

#ifndef _WIN32
// Where the POSIX stand-in keeps the key: %USERPROFILE%/.orvelvpn-internet-settings.json,
// {"values": {NAME: {"type": "REG_DWORD" | "REG_QWORD" | "REG_SZ" | "REG_EXPAND_SZ",
// "data": ...}}, "notifications": COUNT}. No file means no key. Follows USERPROFILE.
std::filesystem::path internet_settings_file();
#endif

}  // namespace orvelvpn::platform
