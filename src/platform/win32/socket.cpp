#include "platform/socket.hpp"

// winsock2.h must come before windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>
//
#include <mstcpip.h>
#include <windows.h>
//
#include <iphlpapi.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/text.hpp"
#include "platform/socket_internal.hpp"
#include "platform/win32/system_message.hpp"
#include "platform/win32/utf16.hpp"
#include "platform/win32/winsock.hpp"

namespace orvelvpn::platform {

namespace {

using win32::ensure_winsock;
using win32::loopback;

Error os_error(const std::string& what, int code = WSAGetLastError()) {
  return Error(what + ": " + win32::system_message(static_cast<DWORD>(code)), ErrorKind::OSError);
}

SOCKET as_socket(std::intptr_t handle) { return static_cast<SOCKET>(handle); }

// The handle calls take a socket, like any handle number, as a HANDLE: an opaque value, never
// dereferenced, so the cast costs no optimisation.
HANDLE as_handle(std::uintptr_t value) {
  return reinterpret_cast<HANDLE>(value);  // NOLINT(performance-no-int-to-ptr): see above
}

// A TCP socket that child processes do not inherit.
SOCKET make_socket() {
  ensure_winsock();
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s != INVALID_SOCKET) SetHandleInformation(as_handle(s), HANDLE_FLAG_INHERIT, 0);
  return s;
}

bool set_blocking(SOCKET s, bool blocking) {
  u_long nonblocking = blocking ? 0 : 1;
  return ioctlsocket(s, FIONBIO, &nonblocking) == 0;
}

}  // namespace

TcpConnection::~TcpConnection() { close(); }

TcpConnection::TcpConnection(TcpConnection&& other) noexcept : handle_(other.handle_) {
  other.handle_ = INVALID;
}

TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = INVALID;
  }
  return *this;
}

void TcpConnection::close() noexcept {
  if (handle_ != INVALID) {
    closesocket(as_socket(handle_));
    handle_ = INVALID;
  }
}

void TcpConnection::send_all(std::string_view bytes) {
  if (!is_open()) throw Error("send: соединение закрыто", ErrorKind::OSError);
  while (!bytes.empty()) {
    const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20));
    const int n = ::send(as_socket(handle_), bytes.data(), chunk, 0);
    if (n == SOCKET_ERROR) throw os_error("send");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string TcpConnection::receive(std::size_t limit, std::optional<std::chrono::milliseconds> timeout) {
  if (!is_open()) throw Error("recv: соединение закрыто", ErrorKind::OSError);
  const SOCKET s = as_socket(handle_);
  if (timeout) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    timeval tv{static_cast<long>(timeout->count() / 1000),
               static_cast<long>((timeout->count() % 1000) * 1000)};
    const int r = select(0, &readable, nullptr, nullptr, &tv);
    if (r == SOCKET_ERROR) throw os_error("select");
    if (r == 0) throw os_error("recv", WSAETIMEDOUT);
  }
  std::string buffer(limit, '\0');
  const int n = ::recv(s, buffer.data(), static_cast<int>(std::min<std::size_t>(limit, 1 << 20)), 0);
  if (n == SOCKET_ERROR) throw os_error("recv");
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

std::optional<TcpConnection> connect_loopback(int port, std::chrono::milliseconds timeout) {
  if (port <= 0 || port > 65535) return std::nullopt;
  const SOCKET s = make_socket();
  if (s == INVALID_SOCKET) return std::nullopt;
  TcpConnection conn(static_cast<std::intptr_t>(s));
  if (!set_blocking(s, false)) return std::nullopt;
  // Windows meets a refused SYN by trying again for about two seconds; on loopback a refusal
  // is final, so let it end the connect at once.
  TCP_INITIAL_RTO_PARAMETERS rto{TCP_INITIAL_RTO_UNSPECIFIED_RTT, TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS};
  DWORD returned = 0;
  WSAIoctl(s, SIO_TCP_INITIAL_RTO, &rto, sizeof rto, nullptr, 0, &returned, nullptr, nullptr);
  sockaddr_in addr = loopback(port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == SOCKET_ERROR) {
    if (WSAGetLastError() != WSAEWOULDBLOCK) return std::nullopt;
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval tv{static_cast<long>(timeout.count() / 1000), static_cast<long>((timeout.count() % 1000) * 1000)};
    if (select(0, nullptr, &writable, &failed, &tv) <= 0 || !FD_ISSET(s, &writable)) return std::nullopt;
    int err = 0;
    int len = sizeof err;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0 || err != 0) {
      return std::nullopt;
    }
  }
  if (!set_blocking(s, true)) return std::nullopt;
  return conn;
}

struct TcpListener::State {
  std::mutex mutex;
  SOCKET socket = INVALID_SOCKET;
  bool closed = false;
  int accepting = 0;  // threads inside accept(); the last one out releases a closed handle
};

TcpListener::TcpListener(int port, int backlog) : state_(std::make_unique<State>()) {
  const SOCKET s = make_socket();
  if (s == INVALID_SOCKET) throw os_error("socket");
  sockaddr_in addr = loopback(port);
  int len = sizeof addr;
  // Not a reuse option: it keeps any other socket, of any user, off the port while we hold it
  // (without it a socket with SO_REUSEADDR may bind the same port and take our clients).
  const BOOL exclusive = TRUE;
  if (::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                   sizeof exclusive) == SOCKET_ERROR ||
      ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == SOCKET_ERROR ||
      ::listen(s, backlog) == SOCKET_ERROR || getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int err = WSAGetLastError();
    closesocket(s);
    throw os_error("127.0.0.1:" + std::to_string(port), err);
  }
  state_->socket = s;
  port_ = ntohs(addr.sin_port);
}

TcpListener::~TcpListener() { close(); }

std::intptr_t TcpListener::native_handle() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed ? TcpConnection::INVALID : static_cast<std::intptr_t>(state_->socket);
}

std::optional<TcpConnection> TcpListener::accept() {
  SOCKET s;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return std::nullopt;
    s = state_->socket;
    ++state_->accepting;
  }
  // Waits in short slices: closing a socket under a blocked accept() is not something to
  // rely on, so close() only marks the listener and this loop notices.
  SOCKET client = INVALID_SOCKET;
  int err = 0;
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) break;
    }
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    timeval tv{0, 100 * 1000};
    const int r = select(0, &readable, nullptr, nullptr, &tv);
    if (r == 0) continue;
    if (r == SOCKET_ERROR) {
      err = WSAGetLastError();
      break;
    }
    client = ::accept(s, nullptr, nullptr);
    if (client == INVALID_SOCKET) {
      err = WSAGetLastError();
      if (err == WSAEWOULDBLOCK || err == WSAECONNRESET) continue;
    }
    break;
  }

  std::lock_guard lock(state_->mutex);
  if (--state_->accepting == 0 && state_->closed && state_->socket != INVALID_SOCKET) {
    closesocket(state_->socket);
    state_->socket = INVALID_SOCKET;
  }
  if (state_->closed) {
    if (client != INVALID_SOCKET) closesocket(client);
    return std::nullopt;
  }
  if (client == INVALID_SOCKET) throw os_error("accept", err);
  SetHandleInformation(as_handle(client), HANDLE_FLAG_INHERIT, 0);
  return TcpConnection(static_cast<std::intptr_t>(client));
}

void TcpListener::close() noexcept {
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return;
  state_->closed = true;
  if (state_->accepting == 0) {
    closesocket(state_->socket);
    state_->socket = INVALID_SOCKET;
  }
}

namespace {

// The table keeps ports in network order in the low 16 bits.
int table_port(DWORD port) { return ntohs(static_cast<u_short>(port)); }

// The connection table of one address family with owner process ids, or nothing.
std::optional<std::vector<unsigned char>> owner_table(ULONG family) {
  std::vector<unsigned char> buffer;
  DWORD size = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    const DWORD rc = GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE, family,
                                         TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    if (rc == NO_ERROR) return buffer;
    if (rc != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
    buffer.assign(size + 4096, 0);  // the table may grow before the next call
    size = static_cast<DWORD>(buffer.size());
  }
  return std::nullopt;
}

// The process that owns the TCP endpoint `local` connected to `remote`; 0 when none is listed
// (a connection in TIME_WAIT has no owner any more).
DWORD owner_pid(const TcpEndpoint& local, const TcpEndpoint& remote) {
  if (auto table = owner_table(AF_INET)) {
    const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table->data());
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
      const auto& row = rows->table[i];
      if (detail::_ipv4_endpoint(&row.dwLocalAddr, table_port(row.dwLocalPort)) == local &&
          detail::_ipv4_endpoint(&row.dwRemoteAddr, table_port(row.dwRemotePort)) == remote) {
        return row.dwOwningPid;
      }
    }
  }
  if (auto table = owner_table(AF_INET6)) {
    const auto* rows = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table->data());
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
      const auto& row = rows->table[i];
      if (detail::_ipv6_endpoint(row.ucLocalAddr, table_port(row.dwLocalPort)) == local &&
          detail::_ipv6_endpoint(row.ucRemoteAddr, table_port(row.dwRemotePort)) == remote) {
        return row.dwOwningPid;
      }
    }
  }
  return 0;
}

// The token user of a process: found (its SID bytes), refused access, or unknown on any
// other failure (the process has ended meanwhile, say).
enum class SidLookup { found, refused, unknown };

SidLookup token_user_of(HANDLE process, std::vector<unsigned char>& sid_bytes) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) {
    return GetLastError() == ERROR_ACCESS_DENIED ? SidLookup::refused : SidLookup::unknown;
  }
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> info(size ? size : sizeof(TOKEN_USER));
  SidLookup result = SidLookup::unknown;
  if (GetTokenInformation(token, TokenUser, info.data(), static_cast<DWORD>(info.size()), &size)) {
    PSID sid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
    const auto* first = static_cast<const unsigned char*>(sid);
    sid_bytes.assign(first, first + GetLengthSid(sid));
    result = SidLookup::found;
  } else if (GetLastError() == ERROR_ACCESS_DENIED) {
    result = SidLookup::refused;
  }
  CloseHandle(token);
  return result;
}

}  // namespace

namespace {

// Our end and the peer's end of a connection.
std::optional<std::pair<TcpEndpoint, TcpEndpoint>> ends_of(const TcpConnection& connection) {
  if (!connection.is_open()) return std::nullopt;
  const SOCKET s = as_socket(connection.native_handle());
  sockaddr_storage ours{}, theirs{};
  int ours_len = sizeof ours, theirs_len = sizeof theirs;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&ours), &ours_len) != 0 ||
      getpeername(s, reinterpret_cast<sockaddr*>(&theirs), &theirs_len) != 0) {
    return std::nullopt;
  }
  const auto local = detail::_endpoint_of(ours);
  const auto peer = detail::_endpoint_of(theirs);
  if (!local || !peer) return std::nullopt;
  return std::pair{*local, *peer};
}

}  // namespace

bool connection_owners_listed() {
  try {
    // Wine lists accepted connections with pid 0 and a connecting one's pid only after a
    // moment: so both ends, and a few looks.
    TcpListener listener(0, 1);
    auto client = connect_loopback(listener.port(), std::chrono::seconds(1));
    auto accepted = client ? listener.accept() : std::nullopt;
    const auto ends = accepted ? ends_of(*accepted) : std::nullopt;
    // Undecided counts as listed: a peer that cannot be found is then refused, not obeyed.
    if (!ends) return true;
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (owner_pid(ends->second, ends->first) != 0 && owner_pid(ends->first, ends->second) != 0) return true;
      Sleep(20);
    }
    return false;
  } catch (...) {
    return true;
  }
}

PeerOwner peer_owner(const TcpConnection& connection, bool owners_listed) {
  const auto ends = ends_of(connection);
  if (!ends) return PeerOwner::unknown;
  const auto& [local, peer] = *ends;
  // The peer's own row: its local end is our remote one. Not there (closed, reset, or gone
  // before we looked) is no answer at all.
  const DWORD pid = owner_pid(peer, local);
  if (pid == GetCurrentProcessId()) return PeerOwner::same_user;
  if (pid == 0) return owners_listed ? PeerOwner::unknown : PeerOwner::unreported;

  std::vector<unsigned char> own_sid;
  if (token_user_of(GetCurrentProcess(), own_sid) != SidLookup::found) return PeerOwner::unknown;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) {
    // Another user's process refuses us even this much; one that has ended is unknown.
    if (GetLastError() == ERROR_ACCESS_DENIED) return PeerOwner::other_user;
    return PeerOwner::unknown;
  }
  std::vector<unsigned char> peer_sid;
  const SidLookup found = token_user_of(process, peer_sid);
  CloseHandle(process);
  if (found == SidLookup::refused) return PeerOwner::other_user;
  if (found == SidLookup::unknown) return PeerOwner::unknown;
  return EqualSid(own_sid.data(), peer_sid.data()) != FALSE ? PeerOwner::same_user : PeerOwner::other_user;
}

bool is_inheritable(std::intptr_t handle) {
  DWORD flags = 0;
  return GetHandleInformation(as_handle(static_cast<std::uintptr_t>(handle)), &flags) != 0 &&
         (flags & HANDLE_FLAG_INHERIT) != 0;
}

}  // namespace orvelvpn::platform
