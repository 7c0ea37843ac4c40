#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/local_server.hpp"
#include "support/os.hpp"

namespace orvelvpn::test {

// One accepted TCP connection of a RawServer.
class RawConnection {
 public:
  RawConnection(os::Socket fd, const StopSignal& stop) : fd_(fd), stop_(stop) {}

  // Reads up to and including the blank line that ends a request head. Bytes after it stay
  // in `rest`. Nothing when the peer closed first or the server stops.
  std::optional<std::string> read_head(std::string& rest);
  // Waits up to `wait` for bytes; false on close, error or stop.
  bool read_some(std::string& out, std::chrono::milliseconds wait);
  bool write(std::string_view bytes);
  // Sleeps, ending early on shut-down; false when stopped.
  bool pause(std::chrono::milliseconds d) const { return stop_.sleep(d); }
  bool stopping() const { return stop_.stopped(); }
  os::Socket fd() const { return fd_; }

 private:
  os::Socket fd_;
  const StopSignal& stop_;
};

// A bare TCP server on 127.0.0.1 with an ephemeral port, for answers no HTTP library sends:
// garbage, silence, a TLS port that never speaks. Each connection runs `serve` on its own
// thread and is closed when it returns.
class RawServer {
 public:
  using Serve = std::function<void(RawConnection&)>;

  explicit RawServer(Serve serve);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  // "scheme://127.0.0.1:PORT" followed by `path`.
  std::string url(const std::string& path = "/", const std::string& scheme = "http") const;
  std::size_t connection_count() const;

  // Reads the request head, writes `bytes`, closes.
  static Serve reply(std::string bytes);
  // Accepts and never answers, until shut-down.
  static Serve silent();

 private:
  void accept_loop();

  Serve serve_;
  os::Socket listen_fd_ = os::NO_SOCKET;
  int port_ = 0;
  StopSignal stop_;
  std::thread accept_thread_;
  mutable std::mutex mutex_;
  std::set<os::Socket> open_fds_;
  std::vector<std::thread> workers_;
  std::size_t connections_ = 0;
};

// A TCP connection to 127.0.0.1:port, or os::NO_SOCKET.
os::Socket connect_loopback(int port);

}  // namespace orvelvpn::test
