/*
 * Sends one HTTP request and returns its 2xx answer, turning every other outcome into an
 * exception. request() checks the address, hands over to an installed transport if there is one,
 * and otherwise runs a loop with one libcurl transfer per redirect hop. Each hop has its own
 * Exchange, which the header, body and progress callbacks fill and whose flags tell request()
 * afterwards why a transfer stopped. Redirects are followed here and not by libcurl, so the
 * policy, the proxy choice and the ban on going from https to http apply to each hop. One deadline
 * spans all hops, while the idle time-out starts anew with each.
 */
#include "net/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "common/text.hpp"
#include "common/url.hpp"
#include "net/curl_errors.hpp"
#include "net/http_client_internal.hpp"

namespace orvelvpn::net {

namespace {

using Clock = std::chrono::steady_clock;
using detail::fail_transfer;
using detail::host_text;
using detail::UrlParts;

// Requests may start on several threads at once, and curl_global_init is not thread-safe in every
// libcurl build, so call_once lets one thread run it while the others wait.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// For HTTP/2 and for servers that leave the phrase out.
std::string standard_reason(int status) {
  // A status not listed here, 2xx included, gives an empty text, and the error message then ends
  // after the number.
  switch (status) {
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 410:
      return "Gone";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// Owns a libcurl URL handle for the length of one parse.
struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
  // Copies the part and frees libcurl's own string at once. A missing part and a failed read both
  // come back empty, which parse_url() treats as a bad address for the scheme and the host.
  std::string get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, flags) != CURLUE_OK || !out) return {};
    std::string s(out);
    curl_free(out);
    return s;
  }
};

// Parses `target`, relative to `base` when given. Only http and https pass.
std::optional<UrlParts> parse_url(const std::string& target, const std::string* base = nullptr) {
  CurlUrl u;
  // The base has to be set first: libcurl then resolves the second URL against it. A base path
  // "/x/y" with the target "../z" gives "/z", and an absolute target replaces the base.
  if (base && curl_url_set(u.h, CURLUPART_URL, base->c_str(), 0) != CURLUE_OK) return std::nullopt;
  // Without flags, libcurl's parser refuses spaces, which do occur in Location headers, so they
  // are percent-encoded first.
  if (curl_url_set(u.h, CURLUPART_URL, detail::_quote_url(target).c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  UrlParts parts;
  parts.scheme = u.get(CURLUPART_SCHEME);
  // The checks for "http" and "https" here and in request() compare exactly, so the scheme must be
  // lower case from here on.
  for (char& c : parts.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (parts.scheme != "http" && parts.scheme != "https") return std::nullopt;
  parts.host = u.get(CURLUPART_HOST);
  // libcurl returns an IPv6 host as "[::1]"; UrlParts keeps "::1", and host_text() puts the
  // brackets back for messages.
  if (parts.host.size() > 2 && parts.host.front() == '[' && parts.host.back() == ']')
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  if (parts.host.empty()) return std::nullopt;
  // The flag makes libcurl fill in the scheme's usual port when the URL names none; the next line
  // falls back to 443 or 80 should it still be empty.
  std::string port = u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  parts.port = port.empty() ? (parts.scheme == "https" ? 443 : 80) : std::atoi(port.c_str());
  parts.url = u.get(CURLUPART_URL);
  return parts;
}

// One request and its answer on the wire, without redirects. The callbacks never let an
// exception unwind through libcurl: they keep it here and stop the transfer.
struct Exchange {
  // The flags last, where they pack together.
  std::chrono::milliseconds timeout{0};
  // Counting starts when the Exchange is made, so name lookup and connecting use up the idle
  // time-out too.
  Clock::time_point last_activity = Clock::now();
  // Means no deadline until request() sets one.
  Clock::time_point deadline_at = Clock::time_point::max();
  curl_off_t last_ul = 0;
  // Set by guarded(); request() rethrows it before it looks at libcurl's code.
  std::exception_ptr error;

  std::string reason;
  Headers headers;
  // Decides at the end of the head whether the body is wanted at all.
  std::function<bool(int status)> wants_body;
  int status = 0;

  // Largest body in bytes; no value means no limit.
  std::optional<std::size_t> limit;
  // Borrowed from the Request and never null during a transfer; the function it points to may be
  // empty, and the body is then collected in `body`.
  const std::function<void(std::string_view)>* sink = nullptr;
  std::string body;
  // Bytes handed on so far, to the sink or to `body`. It never exceeds `limit`, which body_part()
  // relies on.
  std::size_t received = 0;
  OverLimit over_limit = OverLimit::Cut;

  bool timed_out = false;
  bool past_deadline = false;
  bool head_done = false;
  bool stopped_after_head = false;
  bool truncated = false;
  bool too_large = false;

  void touch() { last_activity = Clock::now(); }
  // Checked by every wake-up of the transfer, whichever comes first.
  bool expired() {
    // One reading serves both tests, so both flags can be set together. Once set they stay set,
    // and they outlive the transfer for fail_transfer() to read.
    const auto now = Clock::now();
    if (now >= deadline_at) past_deadline = true;
    if (now - last_activity >= timeout) timed_out = true;
    return past_deadline || timed_out;
  }
};

// Runs a callback's work; an exception is kept for request() to rethrow, and `stop` is
// what tells libcurl to end the transfer.
template <typename Work>
auto guarded(Exchange* x, decltype(std::declval<Work>()()) stop, Work&& work) noexcept {
  // An exception must not pass through libcurl's C frames. The caller picks `stop` so that libcurl
  // takes it as a failure: for the header and body callbacks that is 0 bytes consumed.
  try {
    return work();
  } catch (...) {
    x->error = std::current_exception();
    return stop;
  }
}

// libcurl passes one complete header line per call. Returning anything but `n` ends the transfer
// with CURLE_WRITE_ERROR.
std::size_t header_line(Exchange* x, char* data, std::size_t n) {
  x->touch();
  std::string_view line(data, n);
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    // A new head: an interim 1xx answer or the real one.
    x->headers.clear();
    x->head_done = false;
    x->reason.clear();
    // "HTTP/1.1 404 Not Found" gives the status 404 and the reason "Not Found". An HTTP/2 line has
    // no reason, so it stays empty and request() fills it from standard_reason().
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      x->status = std::atoi(std::string(rest.substr(0, 3)).c_str());
      if (rest.size() > 3) x->reason = std::string(text::trim_view(rest.substr(3)));
    }
    return n;
  }
  // A blank line ends the head. After an interim answer such as 100 the real head is still to
  // come, so nothing is decided below 200.
  if (text::trim_view(line).empty()) {
    if (x->status >= 200) {
      x->head_done = true;
      if (!x->wants_body(x->status)) {
        x->stopped_after_head = true;
        return 0;  // nothing more is read
      }
    }
    return n;
  }
  // Splits at the first colon, so a value may hold more of them, as a Location with a port does.
  // Repeated headers are all kept in order of arrival; a line without a colon is dropped.
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    x->headers.emplace_back(std::string(text::trim_view(line.substr(0, colon))),
                            std::string(text::trim_view(line.substr(colon + 1))));
  }
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  return guarded(x, std::size_t{0}, [&] { return header_line(x, data, size * count); });
}

// With a sink the body is streamed and `body` stays empty; `received` counts in both cases, so the
// limit works the same way.
void take_body(Exchange* x, const char* data, std::size_t n) {
  if (*x->sink) {
    (*x->sink)(std::string_view(data, n));
  } else {
    x->body.append(data, n);
  }
  x->received += n;
}

std::size_t body_part(Exchange* x, char* data, std::size_t n) {
  x->touch();
  if (x->limit) {
    // Cannot wrap below zero, because `received` never passes the limit. With a limit of 100 and
    // 90 received, room is 10: a piece of 30 is cut to 10 bytes or, under OverLimit::Fail, dropped
    // whole.
    const std::size_t room = *x->limit - x->received;
    // A body of exactly the limit passes untouched; only a further byte marks it as cut or too
    // large.
    if (n > room) {
      if (x->over_limit == OverLimit::Fail) {
        x->too_large = true;
        return 0;
      }
      take_body(x, data, room);
      x->truncated = true;
      return 0;  // the rest is ignored
    }
  }
  take_body(x, data, n);
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  return guarded(x, std::size_t{0}, [&] { return body_part(x, data, size * count); });
}

// The idle time-out and the deadline. Bytes received mark activity in the header and body
// callbacks, the moment they arrive; this callback may run late, so it only notices bytes
// sent.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) noexcept {
  auto* x = static_cast<Exchange*>(user);
  if (ulnow != x->last_ul) {
    x->last_ul = ulnow;
    x->touch();
  }
  // A non-zero return makes libcurl abort the transfer; the flags set by expired() then give the
  // error its time-out message.
  return x->expired() ? 1 : 0;
}

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// Runs one transfer, waking at least every 50 ms so the idle time-out is kept to the
// millisecond rather than to libcurl's own one-second rhythm.
CURLcode perform(CURLM* multi, CURL* h, Exchange& x) {
  // The handle was not added in this case, so there is nothing to remove.
  if (curl_multi_add_handle(multi, h) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_OK;
  bool done = false;
  while (!done) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int left = 0;
    // The queue is read before the time-out check, so a transfer that has just finished counts as
    // finished even if its time ran out in the same round. The result is copied because the
    // message becomes invalid once the handle is removed.
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done || running == 0) break;
    // Covers stretches in which libcurl does not call on_progress.
    if (x.expired()) {
      result = CURLE_OPERATION_TIMEDOUT;
      break;
    }
    const auto now = Clock::now();
    // Sleeps until the nearer of the two limits. With a 10 s time-out and the last byte 9980 ms
    // ago, 20 ms remain and the wait is 21 ms: the extra one makes up for the fraction the cast
    // cuts off, so the loop does not wake just too early.
    const auto remaining = std::min(x.timeout - (now - x.last_activity), x.deadline_at - now);
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count() + 1;
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::min<long long>(wait, 50)), nullptr);
  }
  // Every break leads here. The handle must leave the multi handle before request() resets it and
  // adds it again for the next hop.
  curl_multi_remove_handle(multi, h);
  return result;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// GET and HEAD keep their method across a redirect and use the policy's `follow` set; other
// methods use `as_get`.
bool is_get_like(const std::string& method) { return method == "GET" || method == "HEAD"; }

// Null means requests go through libcurl. It is atomic because requests on other threads read it
// while it may be replaced.
std::atomic<Transport> installed_transport{nullptr};

// Applies the same status, size and sink rules as the libcurl path to an answer made in the
// process. Redirects are not followed, so a 3xx answer is thrown as a status error.
Response answer_in_place(Transport transport, const Request& req) {
  Response response = transport(req);
  const std::string where = url_origin(req.url);
  if (response.status < 200 || response.status > 299) {
    throw HttpError(Failure::Status, "Сервер " + where + " ответил HTTP " + std::to_string(response.status),
                    req.url, response.status, response.reason);
  }
  if (req.max_body && response.body.size() > *req.max_body) {
    if (req.over_limit == OverLimit::Fail) {
      throw HttpError(Failure::TooLarge,
                      "Ответ сервера " + where + " больше " + std::to_string(*req.max_body) + " байт",
                      req.url, response.status, response.reason);
    }
    response.body.resize(*req.max_body);
    response.truncated = true;
  }
  // The limit has been applied by now, so the sink gets the cut body, in a single call.
  if (req.body_sink) {
    req.body_sink(response.body);
    response.body.clear();
  }
  return response;
}

}  // namespace

// Returns the transport it replaced, so a caller can put that one back later; null restores
// libcurl.
Transport install_transport(Transport transport) { return installed_transport.exchange(transport); }

HttpError::HttpError(Failure failure, const std::string& message, std::string url, int status,
                     std::string reason)
    : Error(message, failure_kind(failure)),
      failure_(failure),
      url_(std::move(url)),
      status_(status),
      reason_(std::move(reason)) {}

// Bad addresses, malformed or oversized answers, refused downgrades and unclassified errors do not
// count as network failures.
bool HttpError::is_network() const noexcept {
  switch (failure_) {
    case Failure::Resolve:
    case Failure::Connect:
    case Failure::Proxy:
    case Failure::Tls:
    case Failure::Timeout:
    case Failure::Status:
      return true;
    default:
      return false;
  }
}

ErrorKind failure_kind(Failure failure) {
  switch (failure) {
    case Failure::InvalidUrl:
      return ErrorKind::InvalidURL;
    case Failure::Resolve:
      return ErrorKind::NameResolutionError;
    case Failure::Connect:
      return ErrorKind::ConnectionError;
    case Failure::Proxy:
      return ErrorKind::ProxyError;
    case Failure::Tls:
      return ErrorKind::TLSError;
    case Failure::Timeout:
      return ErrorKind::TimeoutError;
    case Failure::Status:
      return ErrorKind::HTTPError;
    case Failure::Protocol:
      return ErrorKind::ProtocolError;
    case Failure::TooLarge:
      return ErrorKind::ResponseTooLarge;
    case Failure::Insecure:
      return ErrorKind::InsecureRedirectError;
    // Leaves the switch for the general kind below. Without a default label, compilers can warn
    // when a new Failure has no case here.
    case Failure::Other:
      break;
  }
  return ErrorKind::NetworkError;
}

// Names match without regard to case and the first match wins. The value is a copy, so it may
// outlive the Response.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (text::ascii_iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::string detail::_without_credentials(std::string_view url) {
  // A password may hold "/", "?", "#" and "@" unencoded, so no parser can tell where it
  // ends: everything up to the last "@" goes. A proxy may be written without a scheme: then
  // the user part starts the text, or follows the last "://" before that "@".
  const std::size_t at = url.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const auto parts = url::split(url);
  std::size_t begin = 0;
  if (parts.authority && parts.authority->begin <= at) {
    begin = parts.authority->begin;
  } else if (const std::size_t marker = url.substr(0, at).rfind("://"); marker != std::string_view::npos) {
    // The marker is searched only in front of the "@", so `begin` cannot pass it.
    begin = marker + 3;
  }
  return std::string(url.substr(0, begin)) + std::string(url.substr(at + 1));
}

std::string url_origin(std::string_view url) {
  // Blanks and backslashes end the authority too: what follows them is no host to show.
  const auto parts = url::split(url, "/?#\\ \t\r\n");
  // A text without a valid scheme is not echoed at all; one with a scheme but no authority shows
  // just the scheme and its colon.
  if (!url::is_scheme(parts.scheme)) return "(адрес без схемы)";
  if (!parts.authority) return std::string(url.substr(0, parts.scheme.size() + 1));
  return std::string(url.substr(0, parts.authority->begin)) + std::string(parts.authority->host_port);
}

std::string detail::_quote_url(std::string_view url) {
  // Relative references have no authority: all of them is quoted.
  const auto parts = url::split(url);
  // The authority is copied as it stands, because percent-encoding belongs to the path and query,
  // not to a host name.
  const std::size_t start = parts.authority ? parts.authority->end : 0;
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out(url.substr(0, start));
  for (char c : url.substr(start)) {
    auto byte = static_cast<unsigned char>(c);
    // A "%" is left alone, so text that is already encoded is not encoded twice. Each UTF-8 byte
    // is written separately: "é" is C3 A9 and becomes "%C3%A9".
    if (byte == ' ' || byte >= 0x80) {
      out += '%';
      out += HEX[byte >> 4];
      out += HEX[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

Response request(const Request& req) {
  global_init();

  auto first = parse_url(req.url);
  // Checked before the transport is looked up, so a bad address fails the same way with or without
  // one.
  if (!first) throw HttpError(Failure::InvalidUrl, "Неподдерживаемый адрес: " + url_origin(req.url), req.url);
  if (const Transport transport = installed_transport.load()) return answer_in_place(transport, req);
  // A deadline of zero or less means three times the idle time-out: 10 s of idle time allow 30 s
  // in total.
  const std::chrono::milliseconds deadline = req.deadline.count() > 0 ? req.deadline : 3 * req.timeout;
  // Fixed once, outside the loop, so a chain of redirects cannot stretch the total time.
  const Clock::time_point deadline_at = Clock::now() + deadline;

  const detail::TrustFiles trust = detail::_trust_files_for(req);

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) throw HttpError(Failure::Other, "Не удалось подготовить HTTP-запрос", req.url);
  CURL* h = easy.get();
  // Shared by all hops, so a redirect to the same server can reuse its open connection.
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) throw HttpError(Failure::Other, "Не удалось подготовить HTTP-запрос", req.url);

  // A redirect rewrites these copies; the caller's Request stays as it was.
  UrlParts url = *first;
  std::string method = req.method;
  std::string body = req.body;
  Headers headers = req.headers;
  int redirects = 0;

  while (true) {
    // Clears the previous hop's options, which still point to its destroyed Exchange and error
    // buffer and may still ask for a POST. Open connections survive a reset.
    curl_easy_reset(h);
    Exchange x;
    x.timeout = req.timeout;
    x.deadline_at = deadline_at;
    x.limit = req.max_body;
    x.over_limit = req.over_limit;
    x.sink = &req.body_sink;
    const RedirectPolicy& policy = req.redirects;
    const bool get_like = is_get_like(method);
    auto followed = [&](int status) {
      return get_like ? policy.follow.count(status) > 0 : policy.as_get.count(status) > 0;
    };
    x.wants_body = [&](int status) {
      // As a result the sink never sees the body of a redirect or an error page.
      if (status < 200 || status > 299) return false;  // redirects and failures need only the head
      // With a limit of 0 the transfer ends after the head, and the answer is not marked as
      // truncated.
      return !(x.limit && *x.limit == 0);
    };

    char error_buf[CURL_ERROR_SIZE] = {0};
    // Chosen again for each hop, since a redirect may lead to a host that needs another proxy or
    // none.
    const std::string proxy = detail::_proxy_for(req.proxy, url.scheme, url.host, url.port);

    std::unique_ptr<curl_slist, SlistDeleter> header_list;
    auto add_header = [&](const std::string& line) {
      // Append returns the head of the list, which is the same pointer once the list has an entry.
      // Hence the release before the reset, which would otherwise free the list just extended. On
      // failure it returns null and the old list stays owned.
      curl_slist* grown = curl_slist_append(header_list.get(), line.c_str());
      if (grown) {
        (void)header_list.release();
        header_list.reset(grown);
      }
    };
    for (const auto& [name, value] : headers) {
      std::string line = name;
      line += value.empty() ? ";" : ": ";  // "Name;" sends a header without a value
      line += value;
      add_header(line);
    }
    add_header("Expect:");  // no 100-continue pause before a body

    curl_easy_setopt(h, CURLOPT_URL, url.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for its time-outs, which would be unsafe with requests on
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buf);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.timeout.count()));
    // Progress calls are off by default; without this line on_progress would never run.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
    // Keeps the proxy's answer to CONNECT out of header_line(). Otherwise a 407 from the proxy
    // would stop the transfer and pass for the server's own status; fail_transfer() reads that
    // code separately.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // An empty value switches libcurl's own look at the environment off: we decided already.
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    if (!trust.ca_file.empty()) {
      curl_easy_setopt(h, CURLOPT_CAINFO, trust.ca_file.c_str());
      curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, trust.ca_file.c_str());
    }
    if (trust.ca_dir) {
      // An empty text means no directory at all, not libcurl's built-in one.
      const char* dir = trust.ca_dir->empty() ? nullptr : trust.ca_dir->c_str();
      curl_easy_setopt(h, CURLOPT_CAPATH, dir);
      curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, dir);
    }
    const long tls_options = detail::_tls_options(trust);
    curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, tls_options);
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_OPTIONS, tls_options);

    if (method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      // libcurl does not copy the body, so it must live until the transfer ends. The explicit size
      // lets it contain zero bytes.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      // Only the verb changes; PUT and the like send their body the way a POST does.
      if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    CURLcode code = perform(multi.get(), h, x);
    // Comes before any look at `code`: a stopped callback shows up there as a mere
    // CURLE_WRITE_ERROR, which would hide the real exception. The size check below precedes it for
    // the same reason.
    if (x.error) std::rethrow_exception(x.error);
    if (x.too_large) {
      throw HttpError(Failure::TooLarge,
                      "Ответ сервера " + host_text(url) + " больше " + std::to_string(*x.limit) + " байт",
                      url.url, x.status, x.reason);
    }
    // Our own stops, after an unwanted body or a cut one, arrive as CURLE_WRITE_ERROR too, and
    // they are no failure.
    const bool stopped_on_purpose = code == CURLE_WRITE_ERROR && (x.stopped_after_head || x.truncated);
    if (code != CURLE_OK && !stopped_on_purpose)
      fail_transfer(code, {x.past_deadline, x.timed_out, x.timeout}, deadline, error_buf, h, url, proxy);

    if (x.reason.empty()) x.reason = standard_reason(x.status);

    // A 3xx outside the policy, or one without a Location, falls through to the status error
    // below.
    if (x.status >= 300 && x.status <= 399 && followed(x.status)) {
      Response head;
      head.headers = x.headers;
      auto location = head.header("Location");
      if (location && !location->empty()) {
        // Counts redirects already followed: with a maximum of 5 the sixth one throws, and with 0
        // the first does.
        if (redirects >= policy.max_redirects) {
          throw HttpError(Failure::Status,
                          "Слишком много перенаправлений от сервера " + host_text(url) + " (больше " +
                              std::to_string(policy.max_redirects) + ")",
                          url.url, x.status, x.reason);
        }
        // Location may be relative, so it is resolved against the address of this hop, not of the
        // first request.
        auto next = parse_url(*location, &url.url);
        if (!next) {
          throw HttpError(Failure::InvalidUrl,
                          "Сервер " + host_text(url) +
                              " перенаправил на неподдерживаемый адрес: " + url_origin(*location),
                          url.url, x.status, x.reason);
        }
        // What arrives over plain HTTP could come from anyone on the way.
        if (url.scheme == "https" && next->scheme == "http") {
          throw HttpError(Failure::Insecure,
                          "Сервер " + host_text(url) + " перенаправил с https на http (" +
                              url_origin(next->url) + "): незащищённое соединение не используется",
                          url.url, x.status, x.reason);
        }
        ++redirects;
        if (!get_like) {
          // A web client goes on with a GET without body.
          method = "GET";
          body.clear();
          // These two headers describe the body that has just been dropped.
          std::erase_if(headers, [](const auto& hdr) {
            return text::ascii_iequals(hdr.first, "Content-Type") ||
                   text::ascii_iequals(hdr.first, "Content-Length");
          });
        }
        url = *next;
        continue;
      }
    }

    if (x.status < 200 || x.status > 299) {
      throw HttpError(Failure::Status,
                      "Сервер " + host_text(url) + " ответил HTTP " + std::to_string(x.status) +
                          (x.reason.empty() ? "" : " " + x.reason),
                      url.url, x.status, x.reason);
    }

    Response response;
    response.status = x.status;
    response.reason = std::move(x.reason);
    // The address of the last hop, which differs from the requested one after a redirect.
    response.url = url.url;
    response.headers = std::move(x.headers);
    response.body = std::move(x.body);
    response.truncated = x.truncated;
    return response;
  }
}

}  // namespace orvelvpn::net
