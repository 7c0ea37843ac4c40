// winsock2.h must come before windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>
//
#include <windows.h>

#include <vector>

#include "platform/win32/winsock.hpp"
#include "support/os.hpp"

namespace orvelvpn::test::os {

namespace {

using platform::win32::ensure_winsock;
using platform::win32::loopback;

SOCKET as_socket(Socket s) { return static_cast<SOCKET>(s); }

// Starts Winsock before the first socket is made. The handle is not inheritable, so a child
// process cannot keep a port or connection open after the test closes it.
SOCKET make_socket() {
  ensure_winsock();
  return WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                    WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

// Small writes go out at once instead of waiting for earlier data to be acknowledged.
void no_delay(SOCKET s) {
  BOOL one = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

}  // namespace

// On success port is overwritten with the port really bound, so a caller passing 0 learns which
// one the system chose. On failure it keeps its value.
Socket listen_loopback(int& port) {
  SOCKET s = make_socket();
  if (s == INVALID_SOCKET) return NO_SOCKET;
  // The port is ours alone: Windows would otherwise let another socket share it.
  BOOL exclusive = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
  // With a non-blocking listener, accept() returns NO_SOCKET at once when no connection is
  // waiting.
  u_long nonblocking = 1;
  sockaddr_in addr = loopback(port);
  int len = sizeof addr;
  if (::ioctlsocket(s, FIONBIO, &nonblocking) != 0 ||
      ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 64) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::closesocket(s);
    return NO_SOCKET;
  }
  port = ntohs(addr.sin_port);
  return static_cast<Socket>(s);
}

Socket accept(Socket listener) {
  SOCKET s = ::accept(as_socket(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return NO_SOCKET;
  // An accepted socket inherits the listener's non-blocking mode; the helpers want blocking.
  u_long blocking = 0;
  ::ioctlsocket(s, FIONBIO, &blocking);
  // This socket did not come from make_socket, so its inherit flag is cleared separately.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  no_delay(s);
  return static_cast<Socket>(s);
}

// The socket stays in blocking mode, so this returns once the connection stands or has failed.
Socket connect_loopback(int port) {
  SOCKET s = make_socket();
  if (s == INVALID_SOCKET) return NO_SOCKET;
  sockaddr_in addr = loopback(port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::closesocket(s);
    return NO_SOCKET;
  }
  no_delay(s);
  return static_cast<Socket>(s);
}

// Returns a bit mask in the order of the list, 0 on timeout and -1 on error. With three sockets of
// which the second and third are ready, the result is 2 | 4 = 6.
int wait_readable(std::initializer_list<Socket> sockets, std::chrono::milliseconds wait) {
  std::vector<WSAPOLLFD> fds;
  for (Socket s : sockets) fds.push_back({as_socket(s), POLLRDNORM, 0});
  const int r = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), static_cast<INT>(wait.count()));
  if (r <= 0) return r < 0 ? -1 : 0;
  int ready = 0;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    // A hang-up or an error counts as ready too, because a receive would then return without
    // waiting.
    if (fds[i].revents & (POLLRDNORM | POLLHUP | POLLERR)) ready |= 1 << i;
  }
  return ready;
}

// Gives the number of bytes read, 0 once the peer has finished sending, and a negative value on
// error.
long receive(Socket s, char* buf, std::size_t size) {
  return ::recv(as_socket(s), buf, static_cast<int>(size), 0);
}

long send(Socket s, const char* data, std::size_t size) {
  return ::send(as_socket(s), data, static_cast<int>(size), 0);
}

// Ends both directions but keeps the handle, so close() is still needed afterwards.
void shutdown(Socket s) { ::shutdown(as_socket(s), SD_BOTH); }

void close(Socket s) { ::closesocket(as_socket(s)); }

bool process_exists(int pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  // Being denied access still proves that the process is there.
  if (!h) return GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  // An ended process can be opened as long as somebody holds a handle to it, so opening it is not
  // enough and the exit code decides.
  const bool alive = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  CloseHandle(h);
  return alive;
}

bool process_in_job(int pid) {
  // Wine's IsProcessInJob wants the full query right.
  HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!h) return false;
  BOOL in_job = FALSE;
  // The null job handle asks about membership in any job, not a particular one.
  const bool ok = IsProcessInJob(h, nullptr, &in_job);
  CloseHandle(h);
  return ok && in_job;
}

bool under_wine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  // Wine's ntdll exports this function and the one of Windows does not.
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace orvelvpn::test::os
