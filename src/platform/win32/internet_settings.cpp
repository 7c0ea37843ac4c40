// The current user's Internet Settings key in the registry, and WinINet's notifications.
#include "platform/internet_settings.hpp"

#include <windows.h>
#include <wininet.h>

#include <vector>

#include "common/error.hpp"
#include "common/text.hpp"
#include "platform/internet_settings_internal.hpp"
#include "platform/win32/system_message.hpp"
#include "platform/win32/utf16.hpp"

namespace orvelvpn::platform {

namespace {

// The registry functions return their error code directly, so it is passed in here and
// GetLastError is not consulted.
Error registry_error(LONG code) {
  return Error(win32::system_message(static_cast<DWORD>(code)), ErrorKind::OSError);
}

// Registry strings may lack their terminating NUL, or carry more than one.
std::string string_data(const std::vector<BYTE>& data, DWORD size) {
  // The size is in bytes and the division rounds down, so a stray odd byte is ignored: 7 bytes
  // give 3 characters. The text then ends at the first NUL, if there is one.
  std::wstring text(reinterpret_cast<const wchar_t*>(data.data()), size / sizeof(wchar_t));
  if (auto nul = text.find(L'\0'); nul != std::wstring::npos) text.resize(nul);
  return win32::narrow(text);
}

// Owns one open registry key and closes it when destroyed; copying is deleted because a second
// owner would close the same handle again. Which calls succeed depends on the access the key was
// opened with. Failures throw, except that querying a value that does not exist gives nothing.
class RegistryKey : public InternetSettingsKey {
 public:
  explicit RegistryKey(HKEY key) : key_(key) {}
  ~RegistryKey() override { RegCloseKey(key_); }
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;

  std::optional<SettingsValue> query(const std::string& name) override {
    const std::wstring wname = win32::widen(name);
    std::vector<BYTE> data;
    DWORD type = 0;
    DWORD size = 0;
    // The first pass has no buffer and learns only the type and size. A DWORD reports 4 bytes,
    // data grows to 6, and the second pass reads the value and sets size back to 4. A value that
    // has outgrown the buffer gives ERROR_MORE_DATA and one more round, while an empty value
    // finishes in the first pass with size 0.
    for (;;) {
      size = static_cast<DWORD>(data.size());
      LONG rc =
          RegQueryValueExW(key_, wname.c_str(), nullptr, &type, data.empty() ? nullptr : data.data(), &size);
      if (rc == ERROR_FILE_NOT_FOUND) return std::nullopt;
      if (rc == ERROR_MORE_DATA || (rc == ERROR_SUCCESS && data.empty() && size > 0)) {
        data.resize(size + sizeof(wchar_t));  // the value may grow between the two calls
        continue;
      }
      if (rc != ERROR_SUCCESS) throw registry_error(rc);
      break;
    }
    switch (type) {
      case REG_DWORD:
        // The registry does not tie a value's type to its length, so the size is checked before
        // the bytes are read as a number; a shorter value would be read past its data.
        if (size < sizeof(DWORD)) throw detail::unsupported_type_error(name);
        return SettingsValue::of_number(*reinterpret_cast<const DWORD*>(data.data()));
      case REG_QWORD:
        if (size < sizeof(ULONGLONG)) throw detail::unsupported_type_error(name);
        return SettingsValue::of_number(*reinterpret_cast<const ULONGLONG*>(data.data()));
      case REG_SZ:
        return SettingsValue::of_string(string_data(data, size));
      // The text is returned with its %NAME% references unexpanded, and its kind is kept apart
      // from a plain string so that the caller can tell them apart.
      case REG_EXPAND_SZ:
        return SettingsValue::of_expandable(string_data(data, size));
      default:
        throw detail::unsupported_type_error(name);
    }
  }

  void set_dword(const std::string& name, std::uint32_t value) override {
    const DWORD dword = value;
    set(name, REG_DWORD, reinterpret_cast<const BYTE*>(&dword), sizeof dword);
  }

  void set_string(const std::string& name, const std::string& value) override {
    // The size passed on is in bytes and includes the terminating NUL: "abc" takes (3 + 1) * 2 =
    // 8.
    const std::wstring wide = win32::widen(value);
    set(name, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
        static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
  }

 private:
  void set(const std::string& name, DWORD type, const BYTE* data, DWORD size) {
    const std::wstring wname = win32::widen(name);
    LONG rc = RegSetValueExW(key_, wname.c_str(), 0, type, data, size);
    if (rc != ERROR_SUCCESS) throw registry_error(rc);
  }

  HKEY key_;
};

// Opens the key anew for each request and hands its ownership to the caller; the store itself
// holds no state.
class RegistryStore : public InternetSettingsStore {
 public:
  std::unique_ptr<InternetSettingsKey> open_for_reading() override { return open(KEY_READ); }
  // KEY_SET_VALUE does not include the right to query, so a key opened this way serves the setters
  // only; reading needs one from open_for_reading.
  std::unique_ptr<InternetSettingsKey> open_for_setting() override { return open(KEY_SET_VALUE); }

  // The option is sent without a handle or data, and its result is dropped, so a caller does not
  // learn whether the notification succeeded.
  void notify(std::uint32_t option) noexcept override { InternetSetOptionW(nullptr, option, nullptr, 0); }

 private:
  static std::unique_ptr<InternetSettingsKey> open(REGSAM access) {
    const std::wstring path = win32::widen(INTERNET_SETTINGS_KEY);
    HKEY key = nullptr;
    LONG rc = RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, access, &key);
    if (rc != ERROR_SUCCESS) throw registry_error(rc);
    return std::make_unique<RegistryKey>(key);
  }
};

}  // namespace

// The store is created on the first call, which C++ makes safe between threads, and the same
// object is returned from then on.
InternetSettingsStore& system_internet_settings() {
  static RegistryStore store;
  return store;
}

}  // namespace orvelvpn::platform
