#pragma once

#include <curl/curl.h>

#include <chrono>
#include <string>

// The messages of a transfer that failed, shared by the request loop and its error mapping.
namespace orvelvpn::net::detail {

struct UrlParts {
  std::string url;  // normalised
  std::string scheme;
  std::string host;  // without brackets
  int port = 0;
};

// How a transfer ended, as far as its message tells.
struct TransferEnd {
  bool past_deadline = false;
  bool timed_out = false;
  std::chrono::milliseconds timeout{0};  // the idle time-out
};

// Russian text writes a decimal comma.
std::string seconds_text(std::chrono::milliseconds ms);

// "host:port", an IPv6 address in brackets.
std::string host_text(const UrlParts& u);

// Throws the HttpError for a failed transfer; `detail_buf` is libcurl's error buffer.
[[noreturn]] void fail_transfer(CURLcode code, const TransferEnd& x, std::chrono::milliseconds deadline,
                                const char* detail_buf, CURL* h, const UrlParts& u, const std::string& proxy);

}  // namespace orvelvpn::net::detail
