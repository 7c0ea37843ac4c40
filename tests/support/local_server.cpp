#include "support/local_server.hpp"

#include <cctype>
#include <stdexcept>

namespace orvelvpn::test {

namespace {

bool iequals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values, hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string query_of(const std::string& target) {
  auto q = target.find('?');
  // "/a?x=1" gives "x=1"; a target without a question mark gives an empty string.
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

}  // namespace

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

// True when the full time has passed, false when stop() came during the wait or before it.
bool StopSignal::sleep(std::chrono::milliseconds d) const {
  std::unique_lock lock(mutex_);
  return !cv_.wait_for(lock, d, [&] { return stopped_; });
}

void StopSignal::stop() {
  {
    // Setting the flag under the mutex keeps a sleeper from testing it and then missing the
    // notification.
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool StopSignal::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

LocalServer::LocalServer(Scheme scheme, const TestCa& ca) : scheme_(scheme) {
  if (scheme == Scheme::Https) {
    server_ = std::make_unique<httplib::SSLServer>(ca.server_cert().string().c_str(),
                                                   ca.server_key().string().c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) throw std::runtime_error("local server: cannot set up");
  server_->set_tcp_nodelay(true);
  server_->set_keep_alive_timeout(1);
  // One catch-all per method leads to dispatch, so routes can be added while the server runs, and
  // unknown paths are recorded too.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Delete(".*", handler);
  server_->Patch(".*", handler);
  server_->Options(".*", handler);
  // Bound before the thread starts: the port is known when the constructor returns, and a failure
  // can throw while there is no thread to join.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("local server: cannot bind");
  // Ends the wait below if listening fails at once and is_running() never turns true.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([this, ended] {
    server_->listen_after_bind();
    *ended = true;
  });
  // stop() only takes effect once the loop runs; a server stopped earlier would hang.
  while (!server_->is_running() && !*ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LocalServer::~LocalServer() {
  // The sleeping handlers have to be woken first, or the join could wait minutes for a stalled
  // one.
  stop_.stop();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void LocalServer::on(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  // Registering the same method and path again replaces the handler.
  routes_[{method, path}] = std::move(handler);
}

std::string LocalServer::url(const std::string& path) const {
  return std::string(scheme_ == Scheme::Https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         path;
}

std::string LocalServer::localhost_url(const std::string& path) const {
  return std::string(scheme_ == Scheme::Https ? "https" : "http") + "://localhost:" + std::to_string(port_) +
         path;
}

std::vector<RecordedRequest> LocalServer::requests() const {
  std::lock_guard lock(mutex_);
  // A copy made under the lock, so the caller can walk through it while further requests come in.
  return requests_;
}

std::size_t LocalServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

void LocalServer::dispatch(const httplib::Request& req, httplib::Response& res) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the lookup, so requests answered with 404 count as well.
    RecordedRequest rec{req.method, req.path, query_of(req.target), {}, req.body};
    for (const auto& [key, value] : req.headers) rec.headers.emplace_back(key, value);
    requests_.push_back(std::move(rec));
    auto it = routes_.find({req.method, req.path});
    // An empty method stands for any, and is tried when there is no route for this exact method.
    if (it == routes_.end()) it = routes_.find({"", req.path});
    // Copied because it runs after the lock is released: a stalling handler would otherwise block
    // requests() and other connections.
    if (it != routes_.end()) handler = it->second;
  }
  if (!handler) {
    res.status = 404;
    res.set_content("not found", "text/plain");
    return;
  }
  handler(req, res);
}

Handler LocalServer::text(int status, std::string body, std::string content_type) {
  return [=](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, content_type.c_str());
  };
}

Handler LocalServer::redirect(int status, std::string location) {
  return [=](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_header("Location", location);
    res.set_content("moved", "text/plain");
  };
}

Handler LocalServer::stall_mid_body(std::string first_part, std::size_t declared_length) const {
  const StopSignal* stop = &stop_;
  return [=](const httplib::Request&, httplib::Response& res) {
    // The provider is called until declared_length bytes are out. The first call sends first_part,
    // which must be neither empty, or the offset stays 0, nor as long as declared_length, or the
    // stall is never reached.
    res.set_content_provider(declared_length, "application/octet-stream",
                             [=](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset == 0) {
                                 sink.write(first_part.data(), first_part.size());
                                 return true;
                               }
                               stop->sleep(std::chrono::minutes(5));
                               return false;
                             });
  };
}

Handler LocalServer::stall_before_answer(std::chrono::milliseconds delay, Handler then) const {
  const StopSignal* stop = &stop_;
  return [=](const httplib::Request& req, httplib::Response& res) {
    // A stop during the delay skips `then` and answers 503.
    if (!stop->sleep(delay)) {
      res.status = 503;
      return;
    }
    then(req, res);
  };
}

Handler LocalServer::cut_off(std::string part, std::size_t declared_length) {
  return [=](const httplib::Request&, httplib::Response& res) {
    // With 10 bytes declared and 4 in `part`, the client finds the body 6 bytes short.
    res.set_content_provider(declared_length, "application/octet-stream",
                             [=](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset == 0) {
                                 sink.write(part.data(), part.size());
                                 return true;
                               }
                               return false;  // closes the connection
                             });
  };
}

Handler LocalServer::slow_steady(std::string chunk, int count, std::chrono::milliseconds interval) const {
  const StopSignal* stop = &stop_;
  return [=](const httplib::Request&, httplib::Response& res) {
    // Three chunks of 5 bytes declare 15 and take three intervals, as the pause comes before each
    // chunk.
    res.set_content_provider(chunk.size() * static_cast<std::size_t>(count), "application/octet-stream",
                             [=](std::size_t, std::size_t, httplib::DataSink& sink) {
                               if (!stop->sleep(interval)) return false;
                               sink.write(chunk.data(), chunk.size());
                               return true;
                             });
  };
}

std::string repeat_text(const std::string& piece, std::size_t total_length) {
  std::string out;
  out.reserve(total_length);
  while (out.size() < total_length) out += piece;
  // Cuts the overhang: "abc" to length 7 grows to 9 characters and ends as "abcabca". An empty
  // piece would keep the loop above running for any length but 0.
  out.resize(total_length);
  return out;
}

}  // namespace orvelvpn::test
