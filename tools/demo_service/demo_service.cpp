/*
 * Serves canned access codes, subscriptions, a manifest and report endpoints from an HTTP or HTTPS
 * server bound to 127.0.0.1. start() picks the server type, registers the handlers, binds, and
 * only then starts the thread that listens; stop() undoes this in reverse. A client posts a code
 * to the resolver, gets a subscription URL built from base_url(), and fetches the tunnel links
 * there. Handlers and the caller's thread share the codes, the counter and the reports, so these
 * are guarded by mutex_ once the server runs. base_url() and links_for() run while a handler holds
 * that mutex, which is not recursive, so they must not lock it.
 */
#include "demo_service.hpp"

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <stdexcept>

namespace orvelvpn::demo {
namespace {

// Packs three bytes into 24 bits and emits them as four 6-bit table indexes; one or two leftover
// bytes are padded with =. "Man" gives "TWFu" and "M" gives "TQ==". The casts to unsigned char
// keep UTF-8 bytes from sign-extending into the neighbouring bits.
std::string base64(const std::string& in) {
  static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size, because size() - 2 would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) | static_cast<unsigned char>(in[i + 2]);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += table[v & 63];
  }
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const unsigned v =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Changes ASCII letters only, whatever the locale. The keys of codes_ are uppercase, so this makes
// lookups ignore case.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Demo tunnels: the names carry the words the client groups countries by.
struct DemoTunnel {
  const char* name;
  const char* host;
  // Selects the link form in link_for: reality over tcp when true, TLS over WebSocket when false.
  bool reality;
};

constexpr DemoTunnel TUNNELS[] = {
    {"Germany Frankfurt 1", "de1.orvelvpn.example", false},
    {"Germany Frankfurt 2", "de2.orvelvpn.example", true},
    {"Finland node-2 Helsinki", "fi1.orvelvpn.example", false},
    {"Finland node2 Helsinki", "fi2.orvelvpn.example", true},
    {"Russia Moscow", "msk.orvelvpn.example", false},
    {"Russia Saint Petersburg", "spb.orvelvpn.example", true},
};

constexpr DemoTunnel CYRILLIC_TUNNELS[] = {
    {"Германия Франкфурт", "de3.orvelvpn.example", false},
    {"Финляндия Хельсинки", "fi3.orvelvpn.example", true},
    {"Россия Москва", "msk2.orvelvpn.example", false},
};

std::string percent_encode(const std::string& s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Iterating as unsigned char keeps c >> 4 within 0 to 15 for bytes above 127. Each byte of a
  // UTF-8 character is escaped separately, and a space becomes %20.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string link_for(const DemoTunnel& t, int index, bool encode_name) {
  char uuid[64];
  // The id depends only on index, so repeated fetches return the same links. Index 1 gives
  // de300001-0000-4000-8000-000000001eef, as 7919 is 1eef in hex; the 36 characters fit the
  // buffer.
  std::snprintf(uuid, sizeof uuid, "de30%04x-0000-4000-8000-%012x", index, index * 7919);
  const std::string id = uuid;
  const std::string name = encode_name ? percent_encode(t.name) : std::string(t.name);
  if (t.reality) {
    return "vless://" + id + "@" + t.host +
           ":443?type=tcp&security=reality&sni=www.example.com&fp=chrome"
           "&pbk=SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc&sid=0123abcd#" +
           name;
  }
  return "vless://" + id + "@" + t.host + ":443?type=ws&security=tls&sni=" + t.host + "&host=" + t.host +
         "&path=%2Fws#" + name;
}

}  // namespace

DemoService::DemoService() {
  for (const auto& c : default_codes()) codes_[c.code] = c;
}

DemoService::~DemoService() { stop(); }

// Codes must be uppercase and fit the resolver's pattern, or it cannot find them. The demo's
// main.cpp prints this list by hand, and the screenshot tool imports KW-DEMO-ACTV, so change them
// together.
std::vector<DemoCode> DemoService::default_codes() {
  return {{"KW-DEMO-ACTV", "active", false},
          {"KW-DEMO-EXPD", "expired", false},
          {"KW-DEMO-TEXT", "active", true}};
}

std::string DemoService::links_for(const DemoCode& code) const {
  std::string out;
  int index = 1;
  if (code.plain_subscription) {
    for (const auto& t : CYRILLIC_TUNNELS) out += link_for(t, index++, false) + "\n";
  } else {
    for (const auto& t : TUNNELS) out += link_for(t, index++, true) + "\n";
  }
  return out;
}

std::string DemoService::base_url() const {
  return std::string(https_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

int DemoService::start(int port, const Tls& tls) {
  https_ = !tls.cert_file.empty();
  if (https_) {
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
    // The certificate is loaded here, so a bad file throws to the caller before anything is bound.
    auto secure = std::make_unique<httplib::SSLServer>(tls.cert_file.c_str(), tls.key_file.c_str());
    if (!secure->is_valid()) throw std::runtime_error("demo service: cannot load " + tls.cert_file);
    server_ = std::move(secure);
#else
    throw std::runtime_error("demo service: built without HTTPS");
#endif
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  server_->set_tcp_nodelay(true);
  auto& srv = *server_;

  srv.Post("/api/access/resolve", [this](const httplib::Request& req, httplib::Response& res) {
    std::string input;
    try {
      // A body that is not a JSON object, or an input that is not a string, throws and gives 400
      // without being counted. A missing input becomes an empty string and gets the ok: false
      // answer.
      input = nlohmann::json::parse(req.body).value("input", std::string());
    } catch (const std::exception&) {
      res.status = 400;
      return;
    }
    std::lock_guard lock(mutex_);
    ++resolve_count_;
    const std::regex code_re("KW-[A-Z0-9]{4}-[A-Z0-9]{4}", std::regex::icase);
    std::smatch m;
    nlohmann::ordered_json answer = {{"ok", false}};
    // Searches rather than matches, so a code inside a longer text is found too: "see
    // kw-demo-actv" yields KW-DEMO-ACTV after upper(). Only the first match is tried.
    if (std::regex_search(input, m, code_re)) {
      const auto it = codes_.find(upper(m.str()));
      if (it != codes_.end()) {
        const std::string base = base_url();
        answer = {{"ok", true},
                  {"status", it->second.status},
                  {"v2ray_url", ""},
                  {"subscription_url", base + "/vpn/sub/" + it->first},
                  {"cabinet_url", base + "/a/" + it->first},
                  {"public_code", it->first},
                  {"expires_at", it->second.status == "active" ? "2027-12-31" : "2026-11-30"}};
      }
    }
    res.set_content(answer.dump(), "application/json");
  });

  srv.Get(R"(/vpn/sub/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    const auto it = codes_.find(upper(req.matches[1].str()));
    if (it == codes_.end()) {
      res.status = 404;
      return;
    }
    const std::string links = links_for(it->second);
    // Plain codes get the links as readable text, the others as one base64 block. The status is
    // not consulted, so an expired code still gets its links.
    res.set_content(it->second.plain_subscription ? links : base64(links), "text/plain; charset=utf-8");
  });

  srv.Get("/downloads/windows/manifest.json", [](const httplib::Request&, httplib::Response& res) {
    // The version the program already has: the demo never offers an update.
    res.set_content(R"({"version": "v1.0.58", "url": "", "sha256": ""})", "application/json");
  });

  auto report = [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    reports_.push_back(req.body);
    res.status = 204;
  };
  srv.Post("/vpn/report", report);
  srv.Post("/vpn-report", report);

  // Health probes of a demo build land here instead of on the public hosts.
  srv.Get(R"(/health/(\d+))", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });

  auto page = [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("<html><body><h1>Orvel VPN demo service</h1><p>" + req.path + "</p></body></html>",
                    "text/html; charset=utf-8");
  };
  srv.Get("/", page);
  srv.Get(R"(/a/(.*))", page);

  if (port == 0) {
    port_ = srv.bind_to_any_port("127.0.0.1");
  } else {
    port_ = srv.bind_to_port("127.0.0.1", port) ? port : -1;
  }
  // port_ is -1 after a failed bind, so the message names the requested port.
  if (port_ <= 0) throw std::runtime_error("demo service: cannot bind 127.0.0.1:" + std::to_string(port));
  // The socket is already bound and port_ set, so the handlers can build URLs from it and the
  // caller can use the returned port at once.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  return port_;
}

// The thread uses server_, so it must be joined before the server is destroyed. Null server and
// unjoinable thread are skipped, which lets the destructor call this again after an explicit stop.
void DemoService::stop() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

void DemoService::set_status(const std::string& code, const std::string& status) {
  std::lock_guard lock(mutex_);
  // The key is used as given, without upper(), so pass it in uppercase; an unknown code adds an
  // entry.
  codes_[code].status = status;
}

int DemoService::resolve_count() const {
  std::lock_guard lock(mutex_);
  return resolve_count_;
}

std::vector<std::string> DemoService::reports() const {
  std::lock_guard lock(mutex_);
  // The copy is made before the lock is released, so the caller's list does not change as reports
  // arrive.
  return reports_;
}

}  // namespace orvelvpn::demo
