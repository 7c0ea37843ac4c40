#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include "platform/service_host.hpp"

#include <windows.h>
// Order matters: these need windows.h first.
#include <aclapi.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>

#include <algorithm>
#include <thread>

#include "common/error.hpp"
#include "platform/win32/system_message.hpp"
#include "platform/win32/utf16.hpp"

namespace orvelvpn::platform {
namespace {

class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h = nullptr) : h_(h) {}
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ~ScHandle() {
    if (h_) ::CloseServiceHandle(h_);
  }
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

// The one service this process runs; the service manager calls back without a context.
struct Running {
  std::wstring name;
  const ServiceBody* body = nullptr;
  StopSignal* stop = nullptr;
  SERVICE_STATUS_HANDLE status = nullptr;
  int code = 0;
};
Running* running = nullptr;

void report(DWORD state, DWORD exit_code = NO_ERROR, DWORD wait_hint = 0) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  status.dwWin32ExitCode = exit_code == NO_ERROR ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  status.dwServiceSpecificExitCode = exit_code;
  status.dwWaitHint = wait_hint;
  ::SetServiceStatus(running->status, &status);
}

DWORD WINAPI control_handler(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      report(SERVICE_STOP_PENDING, NO_ERROR, 10000);
      running->stop->request();
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI service_main(DWORD, LPWSTR*) {
  running->status = ::RegisterServiceCtrlHandlerExW(running->name.c_str(), control_handler, nullptr);
  if (!running->status) return;
  report(SERVICE_RUNNING);
  try {
    running->code = (*running->body)(*running->stop);
  } catch (...) {
    running->code = 1;
  }
  report(SERVICE_STOPPED, static_cast<DWORD>(running->code));
}

StopSignal* console_stop = nullptr;

BOOL WINAPI console_handler(DWORD) {
  if (console_stop) console_stop->request();
  return TRUE;
}

}  // namespace

int run_service(const std::string& name, const ServiceBody& body) {
  static auto* stop = new StopSignal();
  running = new Running{win32::widen(name), &body, stop};
  std::wstring service_name = running->name;
  SERVICE_TABLE_ENTRYW table[] = {{service_name.data(), service_main}, {nullptr, nullptr}};
  if (!::StartServiceCtrlDispatcherW(table))
    win32::throw_error("StartServiceCtrlDispatcher", ::GetLastError());
  return running->code;
}

int run_foreground(const ServiceBody& body) {
  console_stop = new StopSignal();
  ::SetConsoleCtrlHandler(console_handler, TRUE);
  return body(*console_stop);
}

void install_service(const std::string& name, const std::string& display_name, const std::string& description,
                     const std::filesystem::path& executable) {
  ScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  if (!manager) win32::throw_error("OpenSCManager", ::GetLastError());
  const std::wstring wname = win32::widen(name);
  const std::wstring wdisplay = win32::widen(display_name);
  // Quoted: an unquoted path with blanks ("C:\Program Files\...") lets Windows try C:\Program.exe.
  const std::wstring command = L"\"" + executable.wstring() + L"\"";
  SC_HANDLE handle = nullptr;
  // Just removed (an update's --uninstall a moment ago): the name is free once the last
  // handle to the old service has gone.
  for (int attempt = 0;; ++attempt) {
    handle = ::CreateServiceW(manager.get(), wname.c_str(), wdisplay.c_str(), SERVICE_ALL_ACCESS,
                              SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                              command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (handle) break;
    const DWORD err = ::GetLastError();
    if (err == ERROR_SERVICE_MARKED_FOR_DELETE && attempt < 100) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (err != ERROR_SERVICE_EXISTS) win32::throw_error("CreateService", err);
    handle = ::OpenServiceW(manager.get(), wname.c_str(), SERVICE_ALL_ACCESS);
    if (!handle) win32::throw_error("OpenService", ::GetLastError());
    break;
  }
  ScHandle service(handle);
  // An update installs over an earlier registration: the same service, this path.
  if (!::ChangeServiceConfigW(service.get(), SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                              SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr, nullptr,
                              nullptr, wdisplay.c_str())) {
    win32::throw_error("ChangeServiceConfig", ::GetLastError());
  }
  std::wstring wdescription = win32::widen(description);
  SERVICE_DESCRIPTIONW text{wdescription.data()};
  ::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &text);
  // Started again after a crash: the window needs it to connect.
  SC_ACTION restart[2] = {{SC_ACTION_RESTART, 1000}, {SC_ACTION_RESTART, 5000}};
  SERVICE_FAILURE_ACTIONSW actions{};
  actions.dwResetPeriod = 3600;
  actions.cActions = 2;
  actions.lpsaActions = restart;
  ::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &actions);
  if (!::StartServiceW(service.get(), 0, nullptr)) {
    const DWORD err = ::GetLastError();
    if (err != ERROR_SERVICE_ALREADY_RUNNING) win32::throw_error("StartService", err);
  }
}

void uninstall_service(const std::string& name, std::chrono::milliseconds timeout) {
  ScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) win32::throw_error("OpenSCManager", ::GetLastError());
  ScHandle service(::OpenServiceW(manager.get(), win32::widen(name).c_str(),
                                  SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (!service) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_SERVICE_DOES_NOT_EXIST) return;
    win32::throw_error("OpenService", err);
  }
  // Its process, to wait for: a service reports itself stopped a moment before its process
  // has gone and let go of its executable, which the caller is about to replace.
  SERVICE_STATUS_PROCESS running_status{};
  DWORD needed = 0;
  HANDLE process = nullptr;
  if (::QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&running_status),
                             sizeof running_status, &needed) &&
      running_status.dwProcessId != 0) {
    process = ::OpenProcess(SYNCHRONIZE, FALSE, running_status.dwProcessId);
  }
  SERVICE_STATUS status{};
  ::ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (::QueryServiceStatus(service.get(), &status) && status.dwCurrentState != SERVICE_STOPPED &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (process) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    ::WaitForSingleObject(process, static_cast<DWORD>(std::max<long long>(0, left.count())));
    ::CloseHandle(process);
  }
  if (status.dwCurrentState != SERVICE_STOPPED)
    win32::throw_error("ControlService", ERROR_SERVICE_REQUEST_TIMEOUT);
  if (!::DeleteService(service.get())) {
    const DWORD err = ::GetLastError();
    if (err != ERROR_SERVICE_MARKED_FOR_DELETE) win32::throw_error("DeleteService", err);
  }
}

std::filesystem::path service_state_dir() {
  wchar_t* folder = nullptr;
  if (::SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &folder) != S_OK) {
    ::CoTaskMemFree(folder);
    win32::throw_error("SHGetKnownFolderPath", ERROR_PATH_NOT_FOUND);
  }
  std::filesystem::path dir(folder);
  ::CoTaskMemFree(folder);
  return dir / L"OrvelVPN";
}

void make_private_directory(const std::filesystem::path& dir) {
  const std::wstring path = dir.wstring();
  // Anyone may make folders in ProgramData: a link there would send our writes elsewhere.
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    if (!::RemoveDirectoryW(path.c_str()) && !::DeleteFileW(path.c_str()))
      win32::throw_error(dir.string(), ::GetLastError());
  }
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
                                                              SDDL_REVISION_1, &descriptor, nullptr)) {
    win32::throw_error("ConvertStringSecurityDescriptorToSecurityDescriptor", ::GetLastError());
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, descriptor, FALSE};
  DWORD err = ERROR_SUCCESS;
  if (!::CreateDirectoryW(path.c_str(), &sa)) {
    err = ::GetLastError();
    if (err == ERROR_ALREADY_EXISTS) {
      // Someone's folder from before: ours now, with only our entries.
      PSID owner = nullptr;
      PACL dacl = nullptr;
      BOOL present = FALSE, defaulted = FALSE;
      ::GetSecurityDescriptorOwner(descriptor, &owner, &defaulted);
      ::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
      err = ::SetNamedSecurityInfoW(
          const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, owner,
          nullptr, dacl, nullptr);
    }
  }
  ::LocalFree(descriptor);
  if (err != ERROR_SUCCESS) win32::throw_error(dir.string(), err);
}

}  // namespace orvelvpn::platform
