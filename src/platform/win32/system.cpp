#include "platform/system.hpp"

// clang-format off
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <string>

namespace orvelvpn::platform {
namespace {

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// GetVersionEx lies to programs without a manifest; RtlGetVersion does not.
bool real_version(OSVERSIONINFOW& info) {
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (!ntdll) return false;
  auto fn =
      reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
  if (!fn) return false;
  info = {};
  info.dwOSVersionInfoSize = sizeof info;
  return fn(&info) == 0;
}

}  // namespace

std::string host_name() {
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(buf, &size)) return "";
  return narrow(std::wstring(buf, size));
}

std::string os_description() {
  OSVERSIONINFOW info{};
  if (!real_version(info)) return "Windows";
  // Windows 11 still reports major version 10; its builds start at 22000.
  std::string release = std::to_string(info.dwMajorVersion);
  if (info.dwMajorVersion == 10 && info.dwBuildNumber >= 22000) release = "11";
  return "Windows-" + release + "-" + std::to_string(info.dwMajorVersion) + "." +
         std::to_string(info.dwMinorVersion) + "." + std::to_string(info.dwBuildNumber);
}

std::string machine_architecture() {
  SYSTEM_INFO si{};
  GetNativeSystemInfo(&si);
  switch (si.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
      return "AMD64";
    case PROCESSOR_ARCHITECTURE_ARM64:
      return "ARM64";
    case PROCESSOR_ARCHITECTURE_INTEL:
      return "x86";
    default:
      return "";
  }
}

bool open_url(const std::string& url) {
  auto rc = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  return rc > 32;
}

void hold_running_marker() {
  // No security attributes: the handle is not inherited by sing-box or PowerShell, which must
  // not keep the program "running" after it has ended. It is never closed; the process's end
  // closes it.
  static const HANDLE marker = CreateMutexW(nullptr, FALSE, widen(RUNNING_MARKER_NAME).c_str());
  (void)marker;
}

}  // namespace orvelvpn::platform
