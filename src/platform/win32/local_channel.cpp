#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include "platform/local_channel.hpp"

#include <windows.h>
// Order matters: these need windows.h first.
#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <mutex>

#include "common/error.hpp"
#include "platform/win32/system_message.hpp"
#include "platform/win32/utf16.hpp"

namespace orvelvpn::platform {
namespace {

// SYSTEM and Administrators: everything. Interactive users: read, write data and attributes,
// but not FILE_CREATE_PIPE_INSTANCE (= FILE_APPEND_DATA, part of GENERIC_WRITE), so no client
// can add a server instance of its own to the pipe. P: nothing inherited.
constexpr const wchar_t* PIPE_SDDL = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x0012018b;;;IU)";
constexpr DWORD PIPE_BUFFER = 64 * 1024;

std::string sid_text(PSID sid) {
  wchar_t* text = nullptr;
  if (!sid || !::ConvertSidToStringSidW(sid, &text)) return {};
  std::string out = win32::narrow(text);
  ::LocalFree(text);
  return out;
}

std::string token_user(HANDLE token) {
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::string buffer(size, '\0');
  if (!::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
  return sid_text(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
}

// The user and the logon session of a token.
void read_token(HANDLE token, PeerIdentity& peer) {
  peer.user = token_user(token);
  DWORD session = 0, size = 0;
  if (::GetTokenInformation(token, TokenSessionId, &session, sizeof session, &size)) peer.session = session;
}

std::filesystem::path image_of(DWORD pid) {
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return {};
  std::wstring path(32768, L'\0');
  DWORD size = static_cast<DWORD>(path.size());
  const BOOL ok = ::QueryFullProcessImageNameW(process, 0, path.data(), &size);
  ::CloseHandle(process);
  if (!ok) return {};
  path.resize(size);
  return std::filesystem::path(path);
}

// The client, from its token: impersonated at identification level (the client asks for no
// more), so the SID and session are the client's own, whatever its process says.
PeerIdentity client_identity(HANDLE pipe) {
  PeerIdentity peer;
  ULONG pid = 0;
  if (::GetNamedPipeClientProcessId(pipe, &pid)) peer.pid = pid;
  if (::ImpersonateNamedPipeClient(pipe)) {
    HANDLE token = nullptr;
    if (::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
      read_token(token, peer);
      ::CloseHandle(token);
    }
    ::RevertToSelf();
  }
  if (peer.user.empty() && peer.pid != 0) {
    // No impersonation: the token of the client's process, by its id.
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, peer.pid);
    HANDLE token = nullptr;
    if (process && ::OpenProcessToken(process, TOKEN_QUERY, &token)) {
      read_token(token, peer);
      ::CloseHandle(token);
    }
    if (process) ::CloseHandle(process);
  }
  peer.executable = image_of(peer.pid);
  return peer;
}

// The server: the owner of the pipe object (only a token holding that SID could make it so),
// its process and that process's executable.
PeerIdentity server_identity(HANDLE pipe) {
  PeerIdentity peer;
  ULONG pid = 0;
  if (::GetNamedPipeServerProcessId(pipe, &pid)) peer.pid = pid;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) == ERROR_SUCCESS) {
    peer.user = sid_text(owner);
    ::LocalFree(descriptor);
  }
  peer.executable = image_of(peer.pid);
  return peer;
}

class Event {
 public:
  Event() : h_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (!h_) win32::throw_error("CreateEvent", ::GetLastError());
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() { ::CloseHandle(h_); }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// Overlapped, so that a read blocked on one thread does not hold up a write on another (a
// synchronous handle serialises them).
class PipeConnection : public LocalConnection {
 public:
  // The client's token can be asked for only once it has written (impersonation needs data
  // read from the pipe), so the server side learns it at the first read.
  PipeConnection(HANDLE pipe, bool server) : pipe_(pipe), server_(server) {
    if (!server) peer_ = server_identity(pipe);
  }
  ~PipeConnection() override {
    end();
    ::CloseHandle(pipe_);
  }

  bool write_all(const char* data, std::size_t size) override {
    std::lock_guard guard(write_mutex_);
    while (size > 0) {
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, PIPE_BUFFER));
      DWORD done = 0;
      if (!transfer(false, const_cast<char*>(data), chunk, done, write_event_) || done == 0) return false;
      data += done;
      size -= done;
    }
    return true;
  }

  std::size_t read_some(char* data, std::size_t size) override {
    DWORD done = 0;
    if (!transfer(true, data, static_cast<DWORD>(std::min<std::size_t>(size, PIPE_BUFFER)), done,
                  read_event_)) {
      return 0;
    }
    if (server_ && done > 0 && !identified_) {
      peer_ = client_identity(pipe_);
      identified_ = true;
    }
    return done;
  }

  void shutdown() override { end(); }

  const PeerIdentity& peer() const override { return peer_; }

 private:
  void end() {
    if (shut_.exchange(true)) return;
    ::SetEvent(shut_event_.get());
    // The client sees a broken pipe at once; a client's own end goes when it is closed.
    if (server_) ::DisconnectNamedPipe(pipe_);
  }

  bool transfer(bool read, char* data, DWORD size, DWORD& done, const Event& event) {
    if (shut_) return false;
    OVERLAPPED ov{};
    ov.hEvent = event.get();
    ::ResetEvent(event.get());
    const BOOL ok =
        read ? ::ReadFile(pipe_, data, size, nullptr, &ov) : ::WriteFile(pipe_, data, size, nullptr, &ov);
    if (!ok && ::GetLastError() != ERROR_IO_PENDING) return false;
    const HANDLE waits[2] = {event.get(), shut_event_.get()};
    if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
      ::CancelIoEx(pipe_, &ov);
    }
    return ::GetOverlappedResult(pipe_, &ov, &done, TRUE) != 0;
  }

  HANDLE pipe_;
  const bool server_;
  PeerIdentity peer_;
  bool identified_ = false;  // server side: set by the reader thread, before it hands out peer()
  Event read_event_, write_event_, shut_event_;
  std::mutex write_mutex_;
  std::atomic<bool> shut_{false};
};

class PipeListener : public LocalListener {
 public:
  explicit PipeListener(std::wstring name) : name_(std::move(name)) {
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(PIPE_SDDL, SDDL_REVISION_1, &descriptor_,
                                                                nullptr)) {
      win32::throw_error("ConvertStringSecurityDescriptorToSecurityDescriptor", ::GetLastError());
    }
    next_ = make_instance(true);
  }
  ~PipeListener() override {
    if (next_ != INVALID_HANDLE_VALUE) {
      ::CancelIoEx(next_, nullptr);
      ::CloseHandle(next_);
    }
    ::LocalFree(descriptor_);
  }

  std::unique_ptr<LocalConnection> accept(std::chrono::milliseconds timeout) override {
    if (!pending_) {
      OVERLAPPED fresh{};
      ov_ = fresh;
      ov_.hEvent = connected_.get();
      ::ResetEvent(connected_.get());
      if (::ConnectNamedPipe(next_, &ov_)) {
        return take();
      }
      const DWORD err = ::GetLastError();
      if (err == ERROR_PIPE_CONNECTED) return take();
      if (err != ERROR_IO_PENDING) win32::throw_error("ConnectNamedPipe", err);
      pending_ = true;
    }
    // A wait that runs out leaves the instance listening for the next call.
    if (::WaitForSingleObject(connected_.get(), static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0)
      return nullptr;
    pending_ = false;
    DWORD ignored = 0;
    if (!::GetOverlappedResult(next_, &ov_, &ignored, FALSE)) {
      // The client went before we saw it: this instance starts over.
      ::DisconnectNamedPipe(next_);
      return nullptr;
    }
    return take();
  }

 private:
  HANDLE make_instance(bool first) {
    SECURITY_ATTRIBUTES sa{sizeof sa, descriptor_, FALSE};
    const HANDLE h = ::CreateNamedPipeW(
        name_.c_str(),
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, PIPE_BUFFER, PIPE_BUFFER, 0, &sa);
    if (h == INVALID_HANDLE_VALUE) win32::throw_error(win32::narrow(name_), ::GetLastError());
    return h;
  }

  std::unique_ptr<LocalConnection> take() {
    const HANDLE connected = next_;
    next_ = make_instance(false);
    return std::make_unique<PipeConnection>(connected, true);
  }

  const std::wstring name_;
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  HANDLE next_ = INVALID_HANDLE_VALUE;
  Event connected_;
  OVERLAPPED ov_{};
  bool pending_ = false;
};

}  // namespace

std::unique_ptr<LocalListener> listen_local(const std::string& name) {
  return std::make_unique<PipeListener>(win32::widen(name));
}

std::unique_ptr<LocalConnection> connect_local(const std::string& name, std::chrono::milliseconds timeout) {
  const std::wstring wname = win32::widen(name);
  for (int attempt = 0;; ++attempt) {
    // Identification only: the service may learn who we are, not act as us.
    const HANDLE h =
        ::CreateFileW(wname.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                      FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (h != INVALID_HANDLE_VALUE) return std::make_unique<PipeConnection>(h, false);
    const DWORD err = ::GetLastError();
    if (err != ERROR_PIPE_BUSY || attempt > 0) win32::throw_error(name, err);
    ::WaitNamedPipeW(wname.c_str(), static_cast<DWORD>(timeout.count()));
  }
}

}  // namespace orvelvpn::platform
