// The system proxy against the real registry (Wine's, in the test prefix). Each test points
// HKEY_CURRENT_USER of its own process at a scratch key, so tests may run side by side.
#include <gtest/gtest.h>
#include <windows.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "platform/socket.hpp"
#include "proxy/system_proxy.hpp"
#include "proxy/system_proxy_internal.hpp"
#include "support/temp_dir.hpp"

namespace orvelvpn::proxy {
namespace {

// The first call has no buffer and returns the length needed, the second fills the string. The
// size is passed explicitly, so no final NUL is counted. For an empty string the API returns 0 and
// the result is empty.
std::wstring widen(const std::string& s) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// The same two steps in the other direction. The last two arguments have to be null for UTF-8, or
// the API refuses the call.
std::string narrow(const std::wstring& w) {
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// A value as stored: its registry type and, for strings, the text without the final NUL.
struct Raw {
  // A DWORD leaves `text` empty and a string leaves `number` at 0, so the memberwise comparison
  // works for both kinds.
  DWORD type = REG_NONE;
  DWORD number = 0;
  std::string text;
  bool operator==(const Raw&) const = default;
};

Raw dword(DWORD n) { return {REG_DWORD, n, {}}; }
Raw sz(const std::string& s) { return {REG_SZ, 0, s}; }

class Win32SystemProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id gives test processes that run at the same time separate keys.
    scratch_path_ = L"Software\\OrvelVPN tests\\" + std::to_wstring(GetCurrentProcessId());
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, scratch_path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &scratch_, nullptr),
              ERROR_SUCCESS);
    // From here on HKEY_CURRENT_USER means the scratch key for this process. The scratch key has
    // to be created before this, while the name still leads to the user's real hive.
    ASSERT_EQ(RegOverridePredefKey(HKEY_CURRENT_USER, scratch_), ERROR_SUCCESS);
    // The proxy code doesn't create this key itself: without it both reading and writing fail, as
    // drop_key shows.
    ASSERT_EQ(RegCreateKeyExW(scratch_, widen(INTERNET_SETTINGS).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key_, nullptr),
              ERROR_SUCCESS);
  }

  void TearDown() override {
    // TearDown also runs after a SetUp that stopped half-way and after drop_key, hence the null
    // checks.
    if (key_ != nullptr) RegCloseKey(key_);
    // Has to come before the deletion below, because scratch_path_ is relative to the real
    // HKEY_CURRENT_USER.
    RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    if (scratch_ != nullptr) RegCloseKey(scratch_);
    RegDeleteTreeW(HKEY_CURRENT_USER, scratch_path_.c_str());
  }

  void put(const std::string& name, const Raw& v) {
    if (v.type == REG_DWORD) {
      ASSERT_EQ(RegSetValueExW(key_, widen(name).c_str(), 0, REG_DWORD,
                               reinterpret_cast<const BYTE*>(&v.number), sizeof v.number),
                ERROR_SUCCESS);
    } else {
      const std::wstring w = widen(v.text);
      // The size is in bytes and includes the final NUL: "old:1" is 6 characters and, at two bytes
      // each, 12 bytes.
      ASSERT_EQ(RegSetValueExW(key_, widen(name).c_str(), 0, v.type, reinterpret_cast<const BYTE*>(w.c_str()),
                               static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t))),
                ERROR_SUCCESS);
    }
  }

  // Returns the value under its stored type without converting it, so a test sees what was really
  // written. A failed query gives nullopt, which covers an absent value and also one too long for
  // the buffer.
  std::optional<Raw> get(const std::string& name) {
    BYTE data[2048];
    DWORD size = sizeof data;
    Raw v;
    if (RegQueryValueExW(key_, widen(name).c_str(), nullptr, &v.type, data, &size) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    if (v.type == REG_DWORD) {
      EXPECT_EQ(size, sizeof(DWORD));
      std::memcpy(&v.number, data, sizeof v.number);
    } else {
      // `size` came back in bytes, and the NUL is still part of the text. It is checked, then
      // removed, so that the result compares equal to sz().
      std::wstring w(reinterpret_cast<const wchar_t*>(data), size / sizeof(wchar_t));
      EXPECT_TRUE(!w.empty() && w.back() == L'\0') << name << ": stored without its final NUL";
      if (!w.empty() && w.back() == L'\0') w.pop_back();
      v.text = narrow(w);
    }
    return v;
  }

  void drop_key() {
    RegCloseKey(key_);
    // Keeps TearDown from closing the handle a second time.
    key_ = nullptr;
    ASSERT_EQ(RegDeleteTreeW(scratch_, widen(INTERNET_SETTINGS).c_str()), ERROR_SUCCESS);
  }

  test::TempProfile profile_;

 private:
  std::wstring scratch_path_;
  HKEY scratch_ = nullptr;
  HKEY key_ = nullptr;
};

TEST_F(Win32SystemProxy, AbsentValuesReadAsTheirDefaults) {
  // SetUp creates the key but puts nothing into it, so these are the defaults for absent values.
  EXPECT_EQ(read_proxy_state(), ProxyState(0, "", "", "", 0));
}

// InternetSetOptionW with option 37 reports failure under Wine: its result is not looked at.
TEST_F(Win32SystemProxy, WriteSetsAllFiveWithTheirRegistryTypes) {
  // An older value shows that the write replaces what is there. The Cyrillic host name below has
  // to survive the way to UTF-16 and back.
  put("ProxyServer", sz("old:1"));
  write_proxy_state(
      ProxyState(1, "http=127.0.0.1:2080;https=прокси.example:443", "<local>;*.ru", "", 4294967295));
  EXPECT_EQ(get("ProxyEnable"), dword(1));
  EXPECT_EQ(get("ProxyServer"), sz("http=127.0.0.1:2080;https=прокси.example:443"));
  EXPECT_EQ(get("ProxyOverride"), sz("<local>;*.ru"));
  EXPECT_EQ(get("AutoConfigURL"), sz(""));  // absent before: now an empty string value
  EXPECT_EQ(get("AutoDetect"), dword(4294967295u));
  EXPECT_EQ(read_proxy_state(),
            ProxyState(1, "http=127.0.0.1:2080;https=прокси.example:443", "<local>;*.ru", "", 4294967295));
}

TEST_F(Win32SystemProxy, ValuesOfTheOtherKindAreConverted) {
  put("ProxyEnable", sz(" 1 "));
  put("ProxyServer", dword(8080));
  // An expandable string must come back with its variable as written, not replaced by the profile
  // path.
  put("ProxyOverride", Raw{REG_EXPAND_SZ, 0, "%USERPROFILE%\\bypass"});
  put("AutoConfigURL", sz("http://127.0.0.1/pac"));
  put("AutoDetect", sz("0"));
  EXPECT_EQ(read_proxy_state(), ProxyState(1, "8080", "%USERPROFILE%\\bypass", "http://127.0.0.1/pac", 0));

  // Text without an integer fails the whole read instead of counting as 0.
  put("ProxyEnable", sz("x"));
  EXPECT_THROW(read_proxy_state(), Error);
}

TEST_F(Win32SystemProxy, AMissingKeyFailsReadingAndWriting) {
  drop_key();
  // Written out instead of using EXPECT_THROW, because the kind and the message of the error are
  // checked too.
  try {
    read_proxy_state();
    ADD_FAILURE() << "read without a key";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "OSError");
    EXPECT_FALSE(std::string(e.what()).empty());
  }
  EXPECT_THROW(write_proxy_state(ProxyState(0, "", "", "", 0)), Error);
}

TEST_F(Win32SystemProxy, ADeadManagedPortIsSwitchedOffInTheRegistry) {
  // The temporary listener is destroyed at the end of this statement, which leaves a port nobody
  // listens on.
  const int dead = platform::TcpListener(0, 1).port();
  put("ProxyEnable", dword(1));
  put("ProxyServer",
      sz("http=127.0.0.1:" + std::to_string(dead) + ";https=127.0.0.1:" + std::to_string(dead)));
  put("ProxyOverride", sz("<local>"));
  put("AutoDetect", dword(1));
  // The server text names just the first port; the second fills the array and has no say in the
  // result.
  const std::array<int, 2> ports{dead, dead + 1};
  EXPECT_TRUE(detail::_clear_dead_orvelvpn_proxy(ports));
  EXPECT_EQ(get("ProxyEnable"), dword(0));
  EXPECT_EQ(get("ProxyServer"), sz(""));
  EXPECT_EQ(get("ProxyOverride"), sz("<local>"));
  EXPECT_EQ(get("AutoConfigURL"), sz(""));
  EXPECT_EQ(get("AutoDetect"), dword(1));
}

TEST_F(Win32SystemProxy, ASavedSetIsRestoredIntoTheRegistry) {
  // 1.9 is cut to 1 and true becomes 1. The two keys that the file lacks are still written, as
  // empty strings.
  test::write_file(PREVIOUS_PROXY_PATH(),
                   R"({"proxy_enable": 1.9, "proxy_server": "corp:3128", "auto_detect": true})");
  EXPECT_TRUE(restore_previous_proxy());
  EXPECT_EQ(get("ProxyEnable"), dword(1));
  EXPECT_EQ(get("ProxyServer"), sz("corp:3128"));
  EXPECT_EQ(get("ProxyOverride"), sz(""));
  EXPECT_EQ(get("AutoConfigURL"), sz(""));
  EXPECT_EQ(get("AutoDetect"), dword(1));
  EXPECT_FALSE(std::filesystem::exists(PREVIOUS_PROXY_PATH()));
}

}  // namespace
}  // namespace orvelvpn::proxy
