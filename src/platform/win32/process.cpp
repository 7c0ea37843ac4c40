#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include "platform/process.hpp"

#include <windows.h>

#include <atomic>
#include <cwchar>
#include <vector>

#include "common/error.hpp"
#include "platform/command_line.hpp"
#include "platform/process_internal.hpp"
#include "platform/win32/system_message.hpp"
#include "platform/win32/utf16.hpp"

namespace orvelvpn::platform {
namespace {

std::string system_message(DWORD err) {
  // The win32:: is needed: the bare name would be this function calling itself.
  return "[WinError " + std::to_string(err) + "] " + win32::system_message(err);
}

[[noreturn]] void fail(const std::string& what, DWORD err) {
  throw Error(what + ": " + system_message(err), ErrorKind::OSError);
}

// Sole owner of a handle. Null and INVALID_HANDLE_VALUE both count as empty, because CreateFileW
// reports failure with the second.
class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset() {
    if (h_ && h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
    h_ = nullptr;
  }
  HANDLE get() const { return h_; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }

 private:
  HANDLE h_;
};

class PipeOutput : public ProcessOutput {
 public:
  explicit PipeOutput(HANDLE h) : h_(h) {}
  ~PipeOutput() override { ::CloseHandle(h_); }

 protected:
  // Blocks until there is at least one byte; 0 means the end. A zero-length write at the other end
  // makes ReadFile succeed with nothing, so the loop reads again rather than report an end.
  std::size_t read_bytes(char* buffer, std::size_t size) override {
    for (;;) {
      DWORD got = 0;
      if (!::ReadFile(h_, buffer, static_cast<DWORD>(size), &got, nullptr)) return 0;  // broken pipe: the end
      if (got > 0) return got;
    }
  }

 private:
  HANDLE h_;
};

// Takes over both handles. The output is shared, so a caller can go on reading after this object
// is gone.
class Win32Process : public Process {
 public:
  Win32Process(HANDLE process, DWORD pid, HANDLE output)
      : process_(process), pid_(pid), output_(std::make_shared<PipeOutput>(output)) {}
  // The handle keeps the id from being reused while we hold it.
  ~Win32Process() override { ::CloseHandle(process_); }

  std::uint32_t pid() const override { return pid_; }

  bool running() override { return ::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }

  std::optional<std::uint32_t> exit_code() override {
    // Asked first because GetExitCodeProcess also succeeds for a live process, giving STILL_ACTIVE
    // (259) as if it were a result.
    if (running()) return std::nullopt;
    DWORD code = 0;
    if (!::GetExitCodeProcess(process_, &code)) return std::nullopt;
    return static_cast<std::uint32_t>(code);
  }

  // Windows has no polite request for a console-less child; both are the forced form.
  void terminate() override { ::TerminateProcess(process_, 1); }
  void kill() override { ::TerminateProcess(process_, 1); }

  bool wait_for(std::chrono::milliseconds timeout) override {
    const auto ms = timeout.count() <= 0 ? 0 : timeout.count();
    // INFINITE is 4294967295, so a time-out that long or longer becomes 4294967294 and stays
    // finite. Zero and negative ones just poll.
    const DWORD wait = ms >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
    return ::WaitForSingleObject(process_, wait) == WAIT_OBJECT_0;
  }

  std::shared_ptr<ProcessOutput> output() override { return output_; }

 private:
  HANDLE process_;
  DWORD pid_;
  std::shared_ptr<ProcessOutput> output_;
};

// Compares names without regard to case. "Path=C:\bin" matches "PATH" (both 4 long), while
// "PATHEXT=.EXE" has its '=' at 7 and fails the length test.
bool same_name(const std::wstring& entry, const std::wstring& name) {
  const std::size_t eq = entry.find(L'=', 1);  // "=C:=C:\..." entries start with '='
  if (eq == std::wstring::npos || eq != name.size()) return false;
  return ::CompareStringOrdinal(entry.data(), static_cast<int>(eq), name.data(), static_cast<int>(eq),
                                TRUE) == CSTR_EQUAL;
}

// Builds "name=value" strings, each ended by a zero, with one more zero after the last. Inherited
// entries that extra_env names are left out and the new ones appended, so a variable is
// overridden, not listed twice.
std::vector<wchar_t> environment_block(const ProcessSpec& spec) {
  std::vector<std::wstring> names;
  for (const auto& [name, value] : spec.extra_env) names.push_back(win32::widen(name));
  std::vector<wchar_t> block;
  if (wchar_t* env = ::GetEnvironmentStringsW()) {
    for (const wchar_t* p = env; *p; p += std::wcslen(p) + 1) {
      const std::wstring entry(p);
      bool replaced = false;
      for (const auto& name : names) replaced = replaced || same_name(entry, name);
      if (!replaced) block.insert(block.end(), entry.c_str(), entry.c_str() + entry.size() + 1);
    }
    ::FreeEnvironmentStringsW(env);
  }
  for (const auto& [name, value] : spec.extra_env) {
    const std::wstring entry = win32::widen(name) + L"=" + win32::widen(value);
    block.insert(block.end(), entry.c_str(), entry.c_str() + entry.size() + 1);
  }
  // An empty block still needs two zeros: one here, one below.
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// The job of kill_with_parent children. Its one handle is never closed and never inherited:
// when the program ends, crash or kill included, the system closes it and ends every child
// in the job.
std::atomic<HANDLE>& child_job_slot() {
  static std::atomic<HANDLE> job = [] {
    HANDLE h = ::CreateJobObjectW(nullptr, nullptr);
    if (!h) return HANDLE{nullptr};
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(h, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      ::CloseHandle(h);
      return HANDLE{nullptr};
    }
    return h;
  }();
  return job;
}

HANDLE child_job() { return child_job_slot().load(); }

}  // namespace

void* detail::_swap_child_job(void* job) { return child_job_slot().exchange(job); }

bool prepare_kill_with_parent() { return child_job() != nullptr; }

std::shared_ptr<Process> Process::start(const ProcessSpec& spec) {
  if (spec.args.empty()) throw Error("no program to start", ErrorKind::OSError);
  std::wstring command_line = win32::widen(windows_command_line(spec.args));
  std::vector<wchar_t> env = environment_block(spec);
  const std::wstring cwd = spec.working_dir.empty() ? std::wstring() : spec.working_dir.wstring();

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, &inherit, 0)) fail(spec.args[0], ::GetLastError());
  Handle out_r(read_end), out_w(write_end);
  ::SetHandleInformation(out_r.get(), HANDLE_FLAG_INHERIT, 0);
  Handle null_in(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr));
  if (null_in.get() == INVALID_HANDLE_VALUE) fail("NUL", ::GetLastError());

  // Only these two handles reach the child, whatever else of ours is inheritable.
  HANDLE inherited[2] = {out_w.get(), null_in.get()};
  SIZE_T list_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<char> list_memory(list_size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &list_size)) fail(spec.args[0], ::GetLastError());
  struct ListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~ListGuard() { ::DeleteProcThreadAttributeList(list); }
  } guard{list};
  if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                   nullptr, nullptr)) {
    fail(spec.args[0], ::GetLastError());
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = null_in.get();
  si.StartupInfo.hStdOutput = out_w.get();
  si.StartupInfo.hStdError = out_w.get();
  si.lpAttributeList = list;

  // Suspended until it is in the job, so not even its first instruction runs outside it.
  const HANDLE job = spec.kill_with_parent ? child_job() : nullptr;
  DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  if (job) flags |= CREATE_SUSPENDED;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, flags, env.data(),
                        cwd.empty() ? nullptr : cwd.c_str(), &si.StartupInfo, &pi)) {
    fail(spec.args[0], ::GetLastError());
  }
  if (job) {
    // Refused (a job of ours that allows no nesting, before Windows 8): the child runs
    // anyway, and the orphan clean-up is what ends it after a crash; the caller is told.
    if (!::AssignProcessToJobObject(job, pi.hProcess) && spec.on_warning) {
      const DWORD code = ::GetLastError();
      try {
        spec.on_warning(spec.args[0] + " запущен вне задания Windows и не закончится вместе с программой " +
                        "(AssignProcessToJobObject: " + system_message(code) + ")");
      } catch (...) {
      }
    }
    ::ResumeThread(pi.hThread);
  }
  ::CloseHandle(pi.hThread);
  return std::make_shared<Win32Process>(pi.hProcess, pi.dwProcessId, out_r.release());
}

}  // namespace orvelvpn::platform
