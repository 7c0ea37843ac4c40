#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

// The program's one HTTP(S) client. Every caller states its rules in the Request;
// the client enforces them. Safe to call from many threads at once.
namespace orvelvpn::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Which redirects are followed. GET and HEAD follow the statuses in `follow` with the
// same method; any other method goes on as a GET without body for the statuses in
// `as_get`, and fails on every other redirect. A redirect that is not followed is a
// final answer, and so a failure like any status outside 200-299.
struct RedirectPolicy {
  std::set<int> follow = {301, 302, 303, 307, 308};
  std::set<int> as_get = {301, 302, 303};
  int max_redirects = 10;  // redirects followed in a row; one more fails

  // What a web client does: the default for the resolver, subscriptions and reports.
  static RedirectPolicy standard() { return {}; }
  // The updater's rule: 301, 302, 303 and 307, at most 10; 308 fails.
  static RedirectPolicy updater() { return {{301, 302, 303, 307}, {301, 302, 303}, 10}; }
  // Nothing is followed.
  static RedirectPolicy none() { return {{}, {}, 0}; }
};

enum class ProxyMode {
  System,  // proxy environment variables, else the current user's Windows proxy when switched on
  Direct,  // no proxy at all, whatever is configured
};

enum class Trust {
  System,          // the system trust store (on POSIX: SSL_CERT_FILE when set, else the distribution's)
  BundleOrSystem,  // `ca_bundle` when it can be loaded, else the system trust store
};

// What a body longer than Request::max_body does.
enum class OverLimit {
  Cut,   // the rest is ignored and Response::truncated says so
  Fail,  // the request fails (Failure::TooLarge)
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;  // sent with every method but GET and HEAD
  // Applies to connecting and to every wait for data, not to the whole transfer.
  std::chrono::milliseconds timeout{20000};
  // The whole request, redirects included, ends after this long however steadily the answer
  // trickles in. Zero gives three times `timeout`.
  std::chrono::milliseconds deadline{0};
  // Read at most this many body bytes; 0 reads no body at all.
  std::optional<std::size_t> max_body;
  OverLimit over_limit = OverLimit::Cut;
  // When set, the body goes here piece by piece as it arrives, and Response::body stays
  // empty. A throw ends the transfer and reaches the caller of request().
  std::function<void(std::string_view)> body_sink;
  RedirectPolicy redirects = RedirectPolicy::standard();
  ProxyMode proxy = ProxyMode::System;
  Trust trust = Trust::System;
  std::filesystem::path ca_bundle;  // used with Trust::BundleOrSystem
};

struct Response {
  int status = 0;
  std::string reason;  // the reason phrase of the status line
  std::string url;     // the address that gave this answer, after redirects
  Headers headers;     // of the final answer, in arrival order
  std::string body;
  bool truncated = false;  // the body was cut at max_body

  // The first header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
};

// What went wrong, for callers that treat some failures differently.
enum class Failure {
  InvalidUrl,  // "InvalidURL": not an http or https address
  Resolve,     // "NameResolutionError": host or proxy name not resolved
  Connect,     // "ConnectionError": refused, reset, unreachable, closed without answer
  Proxy,       // "ProxyError": the proxy refused or broke the connection
  Tls,         // "TLSError": handshake or certificate verification failed
  Timeout,     // "TimeoutError": connecting or a wait for data took longer than the time-out
  Status,      // "HTTPError": final status outside 200-299 (redirects not followed included)
  Protocol,    // "ProtocolError": an answer that is not valid HTTP, or one cut off
  TooLarge,    // "ResponseTooLarge": a body over max_body with OverLimit::Fail
  Insecure,    // "InsecureRedirectError": an https address redirected to plain http
  Other,       // "NetworkError"
};

// Every failure of request(). what() is the Russian message, kind() one of the names above.
class HttpError : public Error {
 public:
  HttpError(Failure failure, const std::string& message, std::string url, int status = 0,
            std::string reason = {});

  Failure failure() const noexcept { return failure_; }
  const std::string& url() const noexcept { return url_; }
  // The final status and reason phrase for Failure::Status; 0 otherwise.
  int status() const noexcept { return status_; }
  const std::string& reason() const noexcept { return reason_; }
  // A failure of the network, the connection, TLS, the time-out or the status, as opposed
  // to an answer that is not valid HTTP or a bad address.
  bool is_network() const noexcept;

 private:
  Failure failure_;
  std::string url_;
  int status_;
  std::string reason_;
};

// The error kind a failure is reported as.
ErrorKind failure_kind(Failure failure);

// "scheme://host[:port]" of an address, without user part, path, query or fragment: how
// messages and logs name an address, since paths and queries carry tokens.
std::string url_origin(std::string_view url);

// Sends the request, following redirects as its policy says, never from https to http.
// Returns only answers with a final status in 200-299; everything else throws HttpError.
Response request(const Request& request);

// Answers requests in place of the network while installed, so that fuzzing can serve any
// answer without sockets. It stands for the whole exchange, redirects included, and throws
// HttpError as the network would; the status check and the body limit still apply. nullptr
// removes it. Gives the one installed before.
using Transport = Response (*)(const Request& request);
Transport install_transport(Transport transport);

}  // namespace orvelvpn::net
