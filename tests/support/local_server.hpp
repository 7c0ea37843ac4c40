#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_ca.hpp"

namespace orvelvpn::test {

// A request as a local server saw it.
struct RecordedRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // raw, without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (case-insensitive), or nothing.
  std::optional<std::string> header(const std::string& name) const;
};

// Wakes sleeping handlers when their server shuts down, so no test waits for a stall to end.
class StopSignal {
 public:
  // Sleeps for `d`; returns false early when stopped.
  bool sleep(std::chrono::milliseconds d) const;
  void stop();
  bool stopped() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool stopped_ = false;
};

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// A cpp-httplib server on 127.0.0.1 with an ephemeral port, plain HTTP or HTTPS with the
// throwaway CA's server certificate. Routes can be added at any time, also while requests
// arrive; every request is recorded. Unknown paths answer 404.
class LocalServer {
 public:
  enum class Scheme { Http, Https };

  explicit LocalServer(Scheme scheme = Scheme::Http, const TestCa& ca = TestCa::shared());
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // Exact path (the query is not part of it). An empty method matches every method.
  void on(const std::string& path, Handler handler) { on("", path, std::move(handler)); }
  void on(const std::string& method, const std::string& path, Handler handler);

  int port() const { return port_; }
  // "http(s)://127.0.0.1:PORT" followed by `path`.
  std::string url(const std::string& path = "/") const;
  // The same with "localhost" as the host name.
  std::string localhost_url(const std::string& path = "/") const;

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;

  const StopSignal& stop_signal() const { return stop_; }

  // Ready-made answers.
  static Handler text(int status, std::string body, std::string content_type = "text/plain");
  static Handler redirect(int status, std::string location);
  // Sends the head and `first_part` of a body declared `declared_length` long, then nothing
  // until the server shuts down.
  Handler stall_mid_body(std::string first_part, std::size_t declared_length) const;
  // Waits `delay` (ending early on shut-down) before answering with `then`.
  Handler stall_before_answer(std::chrono::milliseconds delay, Handler then) const;
  // Sends `part` of a body declared `declared_length` long, then closes the connection.
  static Handler cut_off(std::string part, std::size_t declared_length);
  // Sends `count` chunks of `chunk`, one every `interval`, with a declared length.
  Handler slow_steady(std::string chunk, int count, std::chrono::milliseconds interval) const;

 private:
  void dispatch(const httplib::Request& req, httplib::Response& res);

  Scheme scheme_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  StopSignal stop_;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  std::vector<RecordedRequest> requests_;
};

// `piece` repeated and cut to exactly `total_length` bytes, for large bodies.
std::string repeat_text(const std::string& piece, std::size_t total_length);

}  // namespace orvelvpn::test
