#include "platform/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/os_error.hpp"
#include "platform/socket_internal.hpp"

namespace orvelvpn::platform {

namespace {

// Callers pass err themselves when a later call may have overwritten errno, or when no system call
// failed, as for a timeout.
Error os_error(const std::string& what, int err = errno) {
  return Error(what + ": " + os_error_text(err), ErrorKind::OSError);
}

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Positive when the descriptor has an event, which includes errors and hang-ups, 0 when the time
// ran out, negative on failure with errno set.
int wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int r;
  do {
    r = ::poll(&p, 1, timeout_ms);
  } while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace

TcpConnection::~TcpConnection() { close(); }

TcpConnection::TcpConnection(TcpConnection&& other) noexcept : handle_(other.handle_) {
  // Leaves one owner of the descriptor; otherwise both destructors would close the same number.
  other.handle_ = INVALID;
}

TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept {
  // Without this check a self-assignment would close the handle and then lose it.
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = INVALID;
  }
  return *this;
}

void TcpConnection::close() noexcept {
  if (handle_ != INVALID) {
    ::close(static_cast<int>(handle_));
    // Makes a second close, or the destructor after a close, do nothing.
    handle_ = INVALID;
  }
}

void TcpConnection::send_all(std::string_view bytes) {
  if (!is_open()) throw Error("send: соединение закрыто", ErrorKind::OSError);
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the process. One call may take part of the data: of 10 bytes with 4 taken, the
    // loop goes on with the remaining 6.
    ssize_t n = ::send(static_cast<int>(handle_), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error("send");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Returns what one recv gives, from 1 to limit bytes, not a full message; an empty string means
// the peer has finished sending (or limit was 0). The timeout bounds the wait for something to
// read, and without one the call blocks.
std::string TcpConnection::receive(std::size_t limit, std::optional<std::chrono::milliseconds> timeout) {
  if (!is_open()) throw Error("recv: соединение закрыто", ErrorKind::OSError);
  const int fd = static_cast<int>(handle_);
  if (timeout) {
    int r = wait_for(fd, POLLIN, static_cast<int>(timeout->count()));
    if (r < 0) throw os_error("poll");
    if (r == 0) throw os_error("recv", ETIMEDOUT);
  }
  std::string buffer(limit, '\0');
  ssize_t n;
  do {
    n = ::recv(fd, buffer.data(), limit, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) throw os_error("recv");
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

std::optional<TcpConnection> connect_loopback(int port, std::chrono::milliseconds timeout) {
  if (port <= 0 || port > 65535) return std::nullopt;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::nullopt;
  // Owns fd from here, so each early return below closes it.
  TcpConnection conn(fd);
  sockaddr_in addr = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // The socket is non-blocking, so an unfinished connect is normal here; it goes on in the
    // background and poll reports its end.
    if (errno != EINPROGRESS && errno != EINTR) return std::nullopt;
    if (wait_for(fd, POLLOUT, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    int err = 0;
    socklen_t len = sizeof err;
    // Writable means the attempt has ended, not that it succeeded: a refused connection shows up
    // here as a non-zero SO_ERROR.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return std::nullopt;
  }
  // Back to blocking mode, which send_all and receive rely on: neither handles EAGAIN.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::nullopt;
  return conn;
}

// The mutex guards all the fields. Once closed is set it stays set, and fd remains open while
// accepting is above zero.
struct TcpListener::State {
  std::mutex mutex;
  int fd = -1;
  bool closed = false;
  int accepting = 0;  // threads inside accept(); the last one out releases a closed handle
};

TcpListener::TcpListener(int port, int backlog) : state_(std::make_unique<State>()) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw os_error("socket");
  sockaddr_in addr = loopback(port);
  socklen_t len = sizeof addr;
  // getsockname writes the bound address back into addr, so for port 0 port_ becomes the port the
  // kernel picked.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved before close can change errno. The descriptor is not in state_ yet, so it has to be
    // closed by hand.
    int err = errno;
    ::close(fd);
    throw os_error("127.0.0.1:" + std::to_string(port), err);
  }
  state_->fd = fd;
  port_ = ntohs(addr.sin_port);
}

TcpListener::~TcpListener() { close(); }

std::intptr_t TcpListener::native_handle() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed ? TcpConnection::INVALID : state_->fd;
}

// Blocks without holding the mutex, so close() can run meanwhile. Empty means the listener was
// closed; other failures throw.
std::optional<TcpConnection> TcpListener::accept() {
  int fd;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return std::nullopt;
    fd = state_->fd;
    ++state_->accepting;
  }
  int client;
  do {
    client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  } while (client < 0 && errno == EINTR);
  // Kept now because the calls below may overwrite errno.
  int err = errno;
  if (client >= 0) {
    // Closing an accepted connection first would leave the listening port in TIME_WAIT, and
    // Linux refuses to bind a port in TIME_WAIT without address reuse, which the listener
    // must not set: so accepted connections end with a reset instead.
    const linger abortive{1, 0};
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  }

  std::lock_guard lock(state_->mutex);
  // With two threads inside when close() runs, the first lowers the count to 1 and leaves the
  // descriptor, the second reaches 0 and closes it.
  if (--state_->accepting == 0 && state_->closed && state_->fd >= 0) {
    ::close(state_->fd);
    state_->fd = -1;
  }
  // Tested before the error, so a thread woken by close() returns empty instead of throwing. A
  // client that arrived at that moment is dropped.
  if (state_->closed) {
    if (client >= 0) ::close(client);
    return std::nullopt;
  }
  if (client < 0) throw os_error("accept", err);
  return TcpConnection(client);
}

void TcpListener::close() noexcept {
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return;
  state_->closed = true;
  // shutdown wakes a blocked accept(); the handle goes once nobody is inside accept().
  ::shutdown(state_->fd, SHUT_RDWR);
  // Closing under a thread still in accept4 would free the number for reuse, and that thread could
  // then accept on an unrelated descriptor.
  if (state_->accepting == 0) {
    ::close(state_->fd);
    state_->fd = -1;
  }
}

namespace {

template <typename T>
bool parse_hex(std::string_view text, T& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  // The whole text must be a number: empty text, trailing characters and values too large for T
  // all fail.
  return ec == std::errc() && end == text.data() + text.size();
}

template <typename T>
bool parse_decimal(std::string_view text, T& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// "0100007F:BC70" (tcp) or 32 hex digits and a port (tcp6). The kernel prints the address
// as 32-bit words in host order, so each word's bytes in memory are the address's bytes.
std::optional<TcpEndpoint> parse_table_endpoint(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view hex = text.substr(0, colon);
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  std::array<std::uint32_t, 4> words{};
  for (std::size_t i = 0; i < hex.size(); i += 8) {
    if (!parse_hex(hex.substr(i, 8), words[i / 8])) return std::nullopt;
  }
  int port = 0;
  if (!parse_hex(text.substr(colon + 1), port)) return std::nullopt;
  return hex.size() == 8 ? detail::_ipv4_endpoint(words.data(), port)
                         : detail::_ipv6_endpoint(words.data(), port);
}

}  // namespace

// Finds the row whose two ends both match and returns its uid; rows that are short or do not parse
// are passed over.
std::optional<std::uint32_t> detail::_tcp_table_owner_uid(std::string_view table, const TcpEndpoint& local,
                                                          const TcpEndpoint& remote) {
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);  // the header
  while (std::getline(lines, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string field; f.size() < 10 && fields >> field;) f.push_back(field);
    if (f.size() < 10) continue;
    const auto row_local = parse_table_endpoint(f[1]);
    const auto row_remote = parse_table_endpoint(f[2]);
    if (!row_local || !row_remote || *row_local != local || *row_remote != remote) continue;
    std::uint32_t uid = 0;
    unsigned long long inode = 0;
    // Inode 0 marks a row with no socket behind it, such as one in TIME_WAIT, whose uid column
    // reads 0 and would pass for root.
    if (!parse_decimal(f[7], uid) || !parse_decimal(f[9], inode) || inode == 0) continue;
    return uid;
  }
  return std::nullopt;
}

namespace {

// /proc/net/tcp and tcp6 as they read now; a socket made through an IPv6 socket shows in
// tcp6 even when it reached an IPv4 listener.
std::vector<std::string> connection_tables() {
  std::vector<std::string> tables;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(path);
    if (!in) continue;
    std::ostringstream table;
    table << in.rdbuf();
    tables.push_back(table.str());
  }
  return tables;
}

std::optional<std::uint32_t> row_owner(const std::vector<std::string>& tables, const TcpEndpoint& local,
                                       const TcpEndpoint& remote) {
  for (const std::string& table : tables) {
    // Tests whether there is an answer, not its value, so uid 0 counts as found.
    if (const auto uid = detail::_tcp_table_owner_uid(table, local, remote)) return uid;
  }
  return std::nullopt;
}

// Our end and the peer's end of a connection.
std::optional<std::pair<TcpEndpoint, TcpEndpoint>> ends_of(const TcpConnection& connection) {
  if (!connection.is_open()) return std::nullopt;
  const int fd = static_cast<int>(connection.native_handle());
  sockaddr_storage ours{}, theirs{};
  socklen_t ours_len = sizeof ours, theirs_len = sizeof theirs;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &ours_len) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirs_len) != 0) {
    return std::nullopt;
  }
  const auto local = detail::_endpoint_of(ours);
  const auto peer = detail::_endpoint_of(theirs);
  if (!local || !peer) return std::nullopt;
  return std::pair{*local, *peer};
}

}  // namespace

// Connects to itself and looks for both rows of that connection, up to five times with 20 ms
// pauses. False needs a working connection whose rows never both appeared.
bool connection_owners_listed() {
  try {
    TcpListener listener(0, 1);
    // One thread can do both sides: the kernel completes the handshake from the backlog before
    // accept is called.
    auto client = connect_loopback(listener.port(), std::chrono::seconds(1));
    auto accepted = client ? listener.accept() : std::nullopt;
    const auto ends = accepted ? ends_of(*accepted) : std::nullopt;
    // Undecided counts as listed: a peer that cannot be found is then refused, not obeyed.
    if (!ends) return true;
    for (int attempt = 0; attempt < 5; ++attempt) {
      const auto tables = connection_tables();
      if (row_owner(tables, ends->second, ends->first) && row_owner(tables, ends->first, ends->second)) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  } catch (...) {
    return true;
  }
}

PeerOwner peer_owner(const TcpConnection& connection, bool owners_listed) {
  // A peer that has reset its end already is not connected any more.
  const auto ends = ends_of(connection);
  if (!ends) return PeerOwner::unknown;
  const auto& [local, peer] = *ends;
  // The peer's own row: its local end is our remote one. Not there (closed, reset, or gone
  // before we looked) is no answer at all.
  if (const auto uid = row_owner(connection_tables(), peer, local)) {
    return *uid == ::geteuid() ? PeerOwner::same_user : PeerOwner::other_user;
  }
  // A missing row means unknown where the tables normally show owners, and unreported where they
  // do not.
  return owners_listed ? PeerOwner::unknown : PeerOwner::unreported;
}

bool is_inheritable(std::intptr_t handle) {
  int flags = ::fcntl(static_cast<int>(handle), F_GETFD);
  // A descriptor that fcntl rejects counts as not inheritable.
  return flags >= 0 && (flags & FD_CLOEXEC) == 0;
}

}  // namespace orvelvpn::platform
