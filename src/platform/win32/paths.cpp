/*
 * Looks up environment variables, the program's own path and the location of PowerShell through
 * the wide Win32 calls, whose size conventions differ from one another. Failed lookups give an
 * empty value or nothing instead of throwing a system error.
 */
#include "platform/paths.hpp"

#include <windows.h>

#include "platform/win32/utf16.hpp"

namespace orvelvpn::platform {

std::string get_env(const std::string& name) {
  const std::wstring wname = win32::widen(name);
  const DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return {};
  // The size query counts the terminating NUL and the copying call does not: for "abc" n is 4 and
  // got is 3. An unset variable and an empty one both come back as an empty string; has_env tells
  // them apart.
  std::wstring value(n, L'\0');
  const DWORD got = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(got);
  return win32::narrow(value);
}

bool has_env(const std::string& name) {
  const std::wstring wname = win32::widen(name);
  // A zero result alone does not prove absence, so the error code decides. It is cleared first, or
  // a code left by an earlier call could be taken for this one's.
  SetLastError(ERROR_SUCCESS);
  return GetEnvironmentVariableW(wname.c_str(), nullptr, 0) != 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
}

std::filesystem::path executable_path() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    // A path that does not fit is cut and n equals the buffer size, so only a smaller n proves it
    // whole. Otherwise the buffer doubles, from 260 to 520 and so on.
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::filesystem::path> powershell_location() {
  std::wstring dir(MAX_PATH, L'\0');
  const UINT n = GetSystemDirectoryW(dir.data(), static_cast<UINT>(dir.size()));
  // When the buffer is too small the call returns the size it needs, so a result at or above the
  // buffer's size means that no directory was stored.
  if (n == 0 || n >= dir.size()) return std::nullopt;
  dir.resize(n);
  return std::filesystem::path(dir) / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe";
}

void create_private_directories(const std::filesystem::path& dir, std::error_code& ec) {
  std::filesystem::create_directories(dir, ec);
}

}  // namespace orvelvpn::platform
