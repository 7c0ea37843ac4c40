#pragma once

// A stand-in for the access service on loopback: resolver, subscriptions, the update
// manifest and the report endpoints, with a few demo access codes. Used by the demo run
// and by the end-to-end test; never part of the program.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace orvelvpn::demo {

struct DemoCode {
  std::string code;    // "KW-DEMO-ACTV"
  std::string status;  // "active" or "expired"
  bool plain_subscription = false;
};

class DemoService {
 public:
  DemoService();
  ~DemoService();
  DemoService(const DemoService&) = delete;
  DemoService& operator=(const DemoService&) = delete;

  // PEM files of the server's certificate and key; empty: plain HTTP.
  struct Tls {
    std::string cert_file;
    std::string key_file;
  };

  // Binds 127.0.0.1:port (0 picks a free port) and serves on a thread of its own, over
  // HTTPS when given a certificate: the client asks its resolver over HTTPS only.
  int start(int port = 0, const Tls& tls = {});
  void stop();
  int port() const { return port_; }
  // "http(s)://127.0.0.1:PORT"
  std::string base_url() const;

  // Changes a code's status, so a running client sees its access expire.
  void set_status(const std::string& code, const std::string& status);

  // What the service has received, for tests.
  int resolve_count() const;
  std::vector<std::string> reports() const;

  static std::vector<DemoCode> default_codes();
  // The subscription links of a code, one per line.
  std::string links_for(const DemoCode& code) const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  bool https_ = false;
  mutable std::mutex mutex_;
  std::map<std::string, DemoCode> codes_;
  int resolve_count_ = 0;
  std::vector<std::string> reports_;
};

}  // namespace orvelvpn::demo
