/*
 * Carries the local channel over Unix stream sockets. A listener binds a socket file and hands out
 * one connection per accepted client, while the connecting side builds the same connection class
 * around its own socket. Each connection asks the kernel who its peer is as it is built, before
 * any bytes move. Setup failures throw with the system's text; once connected, a lost peer shows
 * only as false from a write or 0 from a read.
 */
#include "platform/local_channel.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/error.hpp"
#include "common/os_error.hpp"

namespace orvelvpn::platform {
namespace {

[[noreturn]] void channel_fail(const std::string& what, int err) {
  throw Error(what + ": " + os_error_text(err), ErrorKind::OSError);
}

// The name must fit with its terminating NUL: where sun_path has 108 bytes, 107 pass and 108 throw
// ENAMETOOLONG. An empty name gets the same error.
sockaddr_un address_of(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) channel_fail(path, ENAMETOOLONG);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// SO_PEERCRED is filled in by the kernel, so the peer cannot forge it. If the query fails, user
// stays empty and pid 0; session is 0 either way.
PeerIdentity identity_of(int fd) {
  PeerIdentity peer;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
    peer.user = std::to_string(cred.uid);
    peer.pid = static_cast<std::uint32_t>(cred.pid);
    std::error_code ec;
    // The error_code overload keeps an unreadable link from throwing; executable is then empty.
    peer.executable = std::filesystem::read_symlink("/proc/" + std::to_string(cred.pid) + "/exe", ec);
  }
  return peer;
}

class UnixConnection : public LocalConnection {
 public:
  // Takes ownership of fd. The identity is fixed here, so peer() needs no lock.
  explicit UnixConnection(int fd) : fd_(fd), peer_(identity_of(fd)) {}
  ~UnixConnection() override { ::close(fd_); }

  bool write_all(const char* data, std::size_t size) override {
    while (size > 0) {
      // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE that would end
      // the process. A send may take only part: 6 of 10 bytes leaves 4 for the next round.
      const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  std::size_t read_some(char* data, std::size_t size) override {
    for (;;) {
      const ssize_t n = ::recv(fd_, data, size, 0);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return 0;
    }
  }

  // Wakes a blocked reader but keeps the descriptor open until the destructor, so its number
  // cannot be reused under that reader.
  void shutdown() override { ::shutdown(fd_, SHUT_RDWR); }
  const PeerIdentity& peer() const override { return peer_; }

 private:
  const int fd_;
  const PeerIdentity peer_;
};

class UnixListener : public LocalListener {
 public:
  UnixListener(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // Closing a bound socket leaves its file behind, hence the unlink.
  ~UnixListener() override {
    ::close(fd_);
    ::unlink(path_.c_str());
  }

  std::unique_ptr<LocalConnection> accept(std::chrono::milliseconds timeout) override {
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (r < 0 && errno != EINTR) channel_fail("poll", errno);
    // Null covers both a timeout and an interrupted wait, so callers simply ask again.
    if (r <= 0) return nullptr;
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) return nullptr;
      channel_fail("accept", errno);
    }
    return std::make_unique<UnixConnection>(client);
  }

 private:
  const int fd_;
  const std::string path_;
};

}  // namespace

std::unique_ptr<LocalListener> listen_local(const std::string& name) {
  const sockaddr_un address = address_of(name);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) channel_fail("socket", errno);
  // Only a socket file of an earlier run goes; anything else at the path stays and fails.
  struct stat st {};
  if (::lstat(name.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(name.c_str());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    channel_fail(name, err);
  }
  // Every local user may connect, as interactive users may open the pipe on Windows; who
  // may do what is decided by the service from the peer's credentials.
  ::chmod(name.c_str(), 0666);
  if (::listen(fd, 16) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(name.c_str());
    channel_fail(name, err);
  }
  return std::make_unique<UnixListener>(fd, name);
}

std::unique_ptr<LocalConnection> connect_local(const std::string& name, std::chrono::milliseconds) {
  const sockaddr_un address = address_of(name);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) channel_fail("socket", errno);
  // A Unix socket connects at once or not at all.
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    const int err = errno;
    ::close(fd);
    channel_fail(name, err);
  }
  return std::make_unique<UnixConnection>(fd);
}

}  // namespace orvelvpn::platform
