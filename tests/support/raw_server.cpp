/*
 * Runs one accept thread and one worker thread per connection, each handing a RawConnection to the
 * serve callback. Waits are cut into 50 ms steps, so accept_loop and read_some notice the shared
 * stop signal soon after it is raised. mutex_ guards the open sockets, the worker list and the
 * connection count, which the accept thread, the workers and the owner share.
 */
#include "support/raw_server.hpp"

#include <algorithm>
#include <stdexcept>

#include "support/os.hpp"

namespace orvelvpn::test {

namespace {

constexpr auto STEP = std::chrono::milliseconds(50);

}  // namespace

os::Socket connect_loopback(int port) { return os::connect_loopback(port); }

bool RawConnection::read_some(std::string& out, std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (!stop_.stopped()) {
    // The deadline is checked after a step, so even a zero wait polls once and a wait can overrun
    // by about 50 ms.
    const int r = os::wait_readable({fd_}, STEP);
    if (r < 0) return false;
    if (r > 0) {
      char buf[16384];
      const long n = os::receive(fd_, buf, sizeof buf);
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
      // "GET / HTTP/1.1\r\n\r\nabc" returns everything through the blank line and leaves "abc" in
      // rest.
      rest = data.substr(end + 4);
      data.resize(end + 4);
      return data;
    }
    if (!read_some(data, std::chrono::seconds(30))) return std::nullopt;
  }
}

bool RawConnection::write(std::string_view bytes) { return os::send_all(fd_, bytes); }

RawServer::RawServer(Serve serve) : serve_(std::move(serve)) {
  listen_fd_ = os::listen_loopback(port_);
  if (listen_fd_ == os::NO_SOCKET) throw std::runtime_error("raw server: cannot listen on 127.0.0.1");
  accept_thread_ = std::thread([this] { accept_loop(); });
}

RawServer::~RawServer() {
  stop_.stop();
  // Joined before the workers are collected, so no new worker can be added afterwards.
  if (accept_thread_.joinable()) accept_thread_.join();
  os::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    // Shutting the sockets down wakes workers blocked on them. The joins below run without the
    // lock, because a finishing worker takes it to erase its socket.
    for (os::Socket fd : open_fds_) os::shutdown(fd);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

void RawServer::accept_loop() {
  while (!stop_.stopped()) {
    if (os::wait_readable({listen_fd_}, STEP) <= 0) continue;
    const os::Socket fd = os::accept(listen_fd_);
    if (fd == os::NO_SOCKET) continue;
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
        // Erased before the close, so the destructor cannot shut down a descriptor number that the
        // system has already reused.
        open_fds_.erase(fd);
      }
      os::close(fd);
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
