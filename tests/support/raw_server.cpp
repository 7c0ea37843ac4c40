#include "support/raw_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace orvelvpn::test {

namespace {

constexpr auto STEP = std::chrono::milliseconds(50);

}  // namespace

int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool RawConnection::read_some(std::string& out, std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (!stop_.stopped()) {
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(STEP.count()));
    if (r < 0) return false;
    if (r > 0) {
      char buf[16384];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      out.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
  return false;
}

std::optional<std::string> RawConnection::read_head(std::string& rest) {
  std::string data = std::move(rest);
  rest.clear();
  while (true) {
    auto end = data.find("\r\n\r\n");
    if (end != std::string::npos) {
      rest = data.substr(end + 4);
      data.resize(end + 4);
      return data;
    }
    if (!read_some(data, std::chrono::seconds(30))) return std::nullopt;
  }
}

bool RawConnection::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

RawServer::RawServer(Serve serve) : serve_(std::move(serve)) {
  // Non-blocking, so a connection that went away between poll and accept cannot hang us.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) throw std::runtime_error("raw server: socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("raw server: bind");
  }
  port_ = ntohs(addr.sin_port);
  accept_thread_ = std::thread([this] { accept_loop(); });
}

RawServer::~RawServer() {
  stop_.stop();
  if (accept_thread_.joinable()) accept_thread_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

void RawServer::accept_loop() {
  while (!stop_.stopped()) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(STEP.count())) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mutex_);
    ++connections_;
    open_fds_.insert(fd);
    workers_.emplace_back([this, fd] {
      RawConnection conn(fd, stop_);
      try {
        serve_(conn);
      } catch (...) {
        // A test helper must not take the process down.
      }
      {
        std::lock_guard inner(mutex_);
        open_fds_.erase(fd);
      }
      ::close(fd);
    });
  }
}

std::string RawServer::url(const std::string& path, const std::string& scheme) const {
  return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::size_t RawServer::connection_count() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

RawServer::Serve RawServer::reply(std::string bytes) {
  return [bytes = std::move(bytes)](RawConnection& conn) {
    std::string rest;
    if (conn.read_head(rest)) conn.write(bytes);
  };
}

RawServer::Serve RawServer::silent() {
  return [](RawConnection& conn) {
    while (conn.pause(std::chrono::minutes(5))) {
    }
  };
}

}  // namespace orvelvpn::test
