/*
 * Each connection carries one request through serve: parse the head, record it, then refuse it,
 * reject it or connect to a loopback target. CONNECT answers 200 and a plain request is rewritten
 * for the target; both then end in relay, which copies bytes until a side closes. mutex_ guards
 * the recorded requests and the refusal status, since connections run on separate threads while a
 * test reads them. The file also clears the proxy variables for a scope through ScopedEnv.
 */
#include "support/recording_proxy.hpp"

#include <cctype>
#include <cstdlib>
#include <sstream>

#include "support/os.hpp"

namespace orvelvpn::test {

namespace {

std::string lower(std::string s) {
  // tolower is undefined for negative values, which a plain char above 0x7F can be, hence the
  // unsigned cast.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "host:port" or "[v6]:port" into its parts; false when malformed.
bool split_host_port(const std::string& text, std::string& host, int& port) {
  // The last colon separates the port, so "[::1]:443" gives host "::1" and port 443. A port that
  // is no number becomes 0 in atoi and is refused.
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  port = std::atoi(text.c_str() + colon + 1);
  return port > 0 && port < 65536;
}

bool is_loopback(const std::string& host) {
  std::string h = lower(host);
  return h == "127.0.0.1" || h == "::1" || h == "localhost";
}

// Copies bytes both ways until one side closes or the proxy stops.
void relay(RawConnection& client, os::Socket target) {
  const os::Socket fds[2] = {client.fd(), target};
  char buf[16384];
  while (!client.stopping()) {
    const int ready = os::wait_readable({fds[0], fds[1]}, std::chrono::milliseconds(50));
    if (ready < 0) return;
    for (int i = 0; i < 2; ++i) {
      // Bit 0 of ready stands for the client and bit 1 for the target; bytes read from fds[i] go
      // to fds[1 - i].
      if (!(ready & (1 << i))) continue;
      long n = os::receive(fds[i], buf, sizeof buf);
      if (n <= 0) return;
      const char* at = buf;
      // A send may take just part of the buffer, so it repeats until the chunk is out.
      while (n > 0) {
        const long sent = os::send(fds[1 - i], at, static_cast<std::size_t>(n));
        if (sent <= 0) return;
        at += sent;
        n -= sent;
      }
    }
  }
}

}  // namespace

// server_ is the last member built, so the lock and the request list exist before the first
// connection can call serve.
RecordingProxy::RecordingProxy()
    : server_(std::make_unique<RawServer>([this](RawConnection& conn) { serve(conn); })) {}

std::string RecordingProxy::url() const { return "http://" + host_port(); }

std::string RecordingProxy::host_port() const { return "127.0.0.1:" + std::to_string(port()); }

std::vector<ProxiedRequest> RecordingProxy::requests() const {
  // Returns a copy made under the lock, so the caller can walk it while new requests arrive.
  std::lock_guard lock(mutex_);
  return requests_;
}

NoSystemProxy::NoSystemProxy() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY"}) {
    cleared_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  }
}

// Read once per request, right after recording, so a tunnel that is already open carries on.
// Status 0 turns passing on back on.
void RecordingProxy::refuse_with(int status) {
  std::lock_guard lock(mutex_);
  refuse_status_ = status;
}

void RecordingProxy::serve(RawConnection& conn) {
  std::string rest;
  auto head = conn.read_head(rest);
  if (!head) return;

  std::istringstream lines(*head);
  std::string request_line;
  std::getline(lines, request_line);
  if (!request_line.empty() && request_line.back() == '\r') request_line.pop_back();
  std::istringstream parts(request_line);
  ProxiedRequest rec;
  std::string version;
  parts >> rec.method >> rec.target >> version;
  std::string line;
  std::string forwarded_headers;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    rec.headers.emplace_back(name, value);
    std::string key = lower(name);
    // These headers concern just the client's connection to the proxy. They stay in the record but
    // are not forwarded, as the proxy adds its own "Connection: close".
    if (key != "connection" && key != "proxy-connection" && key != "keep-alive") {
      forwarded_headers += name + ": " + value + "\r\n";
    }
  }
  int refuse = 0;
  {
    std::lock_guard lock(mutex_);
    // Recorded before any check, so requests answered with the refusal status, 400, 403 or 502 are
    // listed too.
    requests_.push_back(rec);
    refuse = refuse_status_;
  }
  if (refuse) {
    return (void)conn.write("HTTP/1.1 " + std::to_string(refuse) +
                            " Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }

  std::string host, path = "/";
  int port = 0;
  if (rec.method == "CONNECT") {
    if (!split_host_port(rec.target, host, port)) return (void)conn.write("HTTP/1.1 400 Bad Request\r\n\r\n");
  } else {
    const std::string prefix = "http://";
    if (lower(rec.target.substr(0, prefix.size())) != prefix) {
      return (void)conn.write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
    std::string rest_of_url = rec.target.substr(prefix.size());
    auto slash = rest_of_url.find_first_of("/?");
    std::string authority = rest_of_url.substr(0, slash);
    if (slash != std::string::npos) path = rest_of_url.substr(slash);
    if (path.front() == '?') path = "/" + path;
    // A bracketed IPv6 address contains colons without having a port, so a closing bracket at the
    // end also means port 80: "[::1]" becomes "[::1]:80".
    if (authority.find(':') == std::string::npos || authority.back() == ']') authority += ":80";
    if (!split_host_port(authority, host, port)) return;
  }
  if (!is_loopback(host)) {
    return (void)conn.write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }
  const os::Socket target = connect_loopback(port);
  if (target == os::NO_SOCKET) {
    return (void)conn.write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }
  bool ok;
  if (rec.method == "CONNECT") {
    ok = conn.write("HTTP/1.1 200 Connection established\r\n\r\n");
  } else {
    // One request per connection keeps the relay simple.
    std::string out =
        rec.method + " " + path + " " + version + "\r\n" + forwarded_headers + "Connection: close\r\n\r\n";
    ok = os::send_all(target, out);
  }
  // read_head may have taken bytes past the head, such as the start of a body. They must go out
  // before relay, which sees only what is still to come from the socket.
  if (ok && !rest.empty()) ok = os::send_all(target, rest);
  if (ok) relay(conn, target);
  os::close(target);
}

}  // namespace orvelvpn::test
