#include "platform/system.hpp"

// clang-format off
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <exdisp.h>
#include <oleauto.h>
#include <servprov.h>
#include <shellapi.h>
#include <shldisp.h>
#include <shlguid.h>
#include <shlobj.h>
// clang-format on

#include <cstdio>
#include <string>

#include "platform/win32/shell_open.hpp"
#include "platform/win32/utf16.hpp"

namespace orvelvpn::platform {
namespace {

using win32::narrow;
using win32::widen;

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

// An owned COM interface pointer.
template <class T>
class Com {
 public:
  Com() = default;
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  ~Com() {
    if (p_) p_->Release();
  }
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  T** put() { return &p_; }
  void** put_void() { return reinterpret_cast<void**>(&p_); }

 private:
  T* p_ = nullptr;
};

class Variant {
 public:
  Variant() { VariantInit(&v_); }
  explicit Variant(const wchar_t* text) : Variant() {
    v_.vt = VT_BSTR;
    v_.bstrVal = SysAllocString(text);
  }
  explicit Variant(int number) : Variant() {
    v_.vt = VT_I4;
    v_.lVal = number;
  }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  ~Variant() { VariantClear(&v_); }
  VARIANT* get() { return &v_; }
  const VARIANT& value() const { return v_; }

 private:
  VARIANT v_;
};

// The route of the shell's own documentation: the desktop window's top-level browser, its
// view, the view's automation object and that object's Application, the shell itself.
win32::ShellRoute shell_execute_in(IShellWindows* windows, const std::wstring& file) {
  Variant desktop(static_cast<int>(CSIDL_DESKTOP));
  Variant empty;
  LONG window = 0;
  Com<IDispatch> found;
  HRESULT hr =
      windows->FindWindowSW(desktop.get(), empty.get(), SWC_DESKTOP, &window, SWFO_NEEDDISPATCH, found.put());
  // S_FALSE: no desktop window, and no object either.
  if (hr != S_OK) return {hr == S_FALSE ? E_FAIL : hr, "FindWindowSW"};
  Com<IServiceProvider> provider;
  if (FAILED(hr = found->QueryInterface(IID_IServiceProvider, provider.put_void()))) {
    return {hr, "IServiceProvider"};
  }
  Com<IShellBrowser> browser;
  if (FAILED(hr = provider->QueryService(SID_STopLevelBrowser, IID_IShellBrowser, browser.put_void()))) {
    return {hr, "SID_STopLevelBrowser"};
  }
  Com<IShellView> view;
  if (FAILED(hr = browser->QueryActiveShellView(view.put()))) return {hr, "QueryActiveShellView"};
  Com<IDispatch> background;
  if (FAILED(hr = view->GetItemObject(SVGIO_BACKGROUND, IID_IDispatch, background.put_void()))) {
    return {hr, "GetItemObject"};
  }
  Com<IShellFolderViewDual> folder_view;
  if (FAILED(hr = background->QueryInterface(IID_IShellFolderViewDual, folder_view.put_void()))) {
    return {hr, "IShellFolderViewDual"};
  }
  Com<IDispatch> application;
  if (FAILED(hr = folder_view->get_Application(application.put()))) return {hr, "Application"};
  Com<IShellDispatch2> shell;
  if (FAILED(hr = application->QueryInterface(IID_IShellDispatch2, shell.put_void()))) {
    return {hr, "IShellDispatch2"};
  }

  // The shell may then bring the browser to the front, which it could not do by itself.
  // FindWindowSW gives the desktop's window as a number; the handle call needs it as HWND.
  DWORD shell_pid = 0;
  const auto shell_window = reinterpret_cast<HWND>(  // NOLINT(performance-no-int-to-ptr): see above
      static_cast<LONG_PTR>(window));
  if (GetWindowThreadProcessId(shell_window, &shell_pid)) {
    AllowSetForegroundWindow(shell_pid);
  }
  BSTR name = SysAllocString(file.c_str());
  if (!name) return {E_OUTOFMEMORY, "SysAllocString"};
  Variant args(L""), dir(L""), verb(L""), show(SW_SHOWNORMAL);
  hr = shell->ShellExecute(name, args.value(), dir.value(), verb.value(), show.value());
  SysFreeString(name);
  return {hr, "ShellExecute", true};
}

std::string hresult_text(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(hr));
  return buf;
}

}  // namespace

win32::ShellRoute win32::desktop_shell_execute(const std::wstring& file) {
  // The UI thread has COM already (Qt's apartment); any other caller gets one for the call.
  const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(init) && init != RPC_E_CHANGED_MODE) return {init, "CoInitializeEx"};
  ShellRoute result;
  {
    Com<IShellWindows> windows;
    const HRESULT hr =
        CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_ALL, IID_IShellWindows, windows.put_void());
    result = FAILED(hr) ? ShellRoute{hr, "CLSID_ShellWindows"} : shell_execute_in(windows.get(), file);
  }
  if (SUCCEEDED(init)) CoUninitialize();
  return result;
}

UrlOpenResult win32::open_url_via(const std::string& url, ShellExecuteRoute route) {
  const std::wstring wide = widen(url);
  const ShellRoute shell = route(wide);
  // The shell tried and failed (no such target, no handler): our own attempt would fail alike.
  if (shell.executed) return {shell.hr == S_OK, ""};
  UrlOpenResult result;
  result.fallback = std::string(shell.step) + " " + hresult_text(shell.hr);
  const auto rc = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  result.opened = rc > 32;
  return result;
}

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

UrlOpenResult open_url(const std::string& url) {
  return win32::open_url_via(url, win32::desktop_shell_execute);
}

void hold_running_marker() {
  // No security attributes: the handle is not inherited by sing-box or PowerShell, which must
  // not keep the program "running" after it has ended. It is never closed; the process's end
  // closes it.
  static const HANDLE marker = CreateMutexW(nullptr, FALSE, widen(RUNNING_MARKER_NAME).c_str());
  (void)marker;
}

}  // namespace orvelvpn::platform
