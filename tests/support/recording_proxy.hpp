#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/memory_internet_settings.hpp"
#include "support/raw_server.hpp"

namespace orvelvpn::test {

// A request the proxy received.
struct ProxiedRequest {
  std::string method;  // "CONNECT" for a tunnel
  std::string target;  // "host:port" for CONNECT, the absolute URL otherwise
  std::vector<std::pair<std::string, std::string>> headers;
};

// A local HTTP proxy on 127.0.0.1 that records every request and passes it on: CONNECT
// becomes a tunnel, a plain request is forwarded with its origin-form path. It only
// reaches loopback targets (127.0.0.1, ::1, localhost) and answers 403 for any other.
class RecordingProxy {
 public:
  RecordingProxy();

  int port() const { return server_->port(); }
  // "http://127.0.0.1:PORT", for proxy variables.
  std::string url() const;
  // "127.0.0.1:PORT", the Windows ProxyServer form.
  std::string host_port() const;

  std::vector<ProxiedRequest> requests() const;

  // From now on every request is recorded and answered with this status, never passed on.
  void refuse_with(int status);

 private:
  void serve(RawConnection& conn);

  mutable std::mutex mutex_;
  std::vector<ProxiedRequest> requests_;
  int refuse_status_ = 0;
  std::unique_ptr<RawServer> server_;  // last: stops before the rest goes
};

// For the scope: every proxy variable (both cases) unset and an empty in-memory Internet
// Settings store installed, so the machine's own proxy never leaks into a test. Set what a
// test needs afterwards with ScopedEnv or a ScopedInternetSettings of its own.
class NoSystemProxy {
 public:
  NoSystemProxy();
  NoSystemProxy(const NoSystemProxy&) = delete;
  NoSystemProxy& operator=(const NoSystemProxy&) = delete;

 private:
  std::vector<std::unique_ptr<ScopedEnv>> cleared_;
  platform::MemoryInternetSettings empty_settings_;
  platform::ScopedInternetSettings installed_{empty_settings_};
};

}  // namespace orvelvpn::test
