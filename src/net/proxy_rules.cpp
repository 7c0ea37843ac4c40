// Which proxy a request goes through: the environment variables first, then the
// current user's Windows settings, read the way the rest of the ecosystem reads them.
#include <cctype>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "common/url.hpp"
#include "net/http_client_internal.hpp"
#include "platform/paths.hpp"
#include "proxy/system_proxy.hpp"

namespace orvelvpn::net::detail {

namespace {

// The casts keep bytes above 127 from reaching isspace as negative values, which would be
// undefined behaviour. Blank-only input gives "".
std::string strip(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// Empty pieces are kept: "a,,b" gives three parts and "" gives one empty part, so callers have to
// skip empty entries themselves.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    auto pos = s.find(sep, start);
    parts.emplace_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return parts;
}

// The lower-case name wins over the upper-case one; an empty value counts as unset.
std::optional<std::string> env(const std::string& lower_name) {
  std::string upper = lower_name;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& name : {lower_name, upper}) {
    // Under CGI, HTTP_PROXY may come from the client's "Proxy:" header.
    if (name == "HTTP_PROXY" && platform::has_env("REQUEST_METHOD")) continue;
    if (std::string value = platform::get_env(name); !value.empty()) return value;
  }
  return std::nullopt;
}

// Glob with "*" only, without regard to case.
bool glob_match(std::string_view pattern, std::string_view text) {
  // `star` is the last "*" seen and `mark` the text position where its match currently ends. On a
  // mismatch the star takes one more character and matching resumes just after it. With "*.corp"
  // and "a.b.corp", the "." at 1 matches but "c" fails against "b", so `mark` moves on until the
  // "." at 3 fits. Only the latest star needs retrying, which avoids recursion.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && std::tolower(static_cast<unsigned char>(pattern[p])) ==
                                         std::tolower(static_cast<unsigned char>(text[t]))) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Needs both a scheme and an authority; on false the caller puts a default scheme in front of the
// address.
bool has_scheme(std::string_view address) {
  const auto parts = url::split(address);
  return parts.authority && !parts.scheme.empty() && parts.scheme.find('/') == std::string_view::npos;
}

}  // namespace

bool _no_proxy_matches(std::string_view no_proxy, std::string_view host, int port) {
  std::string value = strip(no_proxy);
  if (value == "*") return true;
  std::string host_only = text::ascii_lower(host);
  // Trying both forms lets an entry without a port exempt every port, while "corp.com:8080"
  // exempts that port alone.
  std::string host_port = host_only + ":" + std::to_string(port);
  for (const std::string& raw : split(value, ',')) {
    std::string entry = text::ascii_lower(strip(raw));
    while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (entry.empty()) continue;
    // "[::1]" style entries name the bare address.
    if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']')
      entry = entry.substr(1, entry.size() - 2);
    for (const std::string& candidate : {host_only, host_port}) {
      if (candidate == entry) return true;
      // The character before the suffix must be a dot, so that only whole labels match: for entry
      // "corp.com", "a.corp.com" has "." at index 1 and matches, while "mycorp.com" has "y" there
      // and does not. The size test comes first because it keeps both subtractions from wrapping.
      if (candidate.size() > entry.size() &&
          candidate.compare(candidate.size() - entry.size(), entry.size(), entry) == 0 &&
          candidate[candidate.size() - entry.size() - 1] == '.') {
        return true;
      }
    }
  }
  return false;
}

// The two empty results differ: nullopt lets _proxy_for go on to the Windows settings, while "" is
// a decision for a direct connection and ends the search. So once one proxy variable is set, a
// no_proxy match or a missing entry for this scheme never falls back to Windows.
std::optional<std::string> _env_proxy_for(std::string_view scheme, std::string_view host, int port) {
  auto http = env("http_proxy");
  auto https = env("https_proxy");
  auto all = env("all_proxy");
  if (!http && !https && !all) return std::nullopt;
  if (auto no_proxy = env("no_proxy"); no_proxy && _no_proxy_matches(*no_proxy, host, port)) return "";
  const auto& chosen = scheme == "https" ? https : http;
  if (chosen) return *chosen;
  if (all) return *all;
  return "";
}

bool _bypass_matches(std::string_view override_list, std::string_view host) {
  for (const std::string& raw : split(override_list, ';')) {
    std::string entry = strip(raw);
    if (entry.empty()) continue;
    if (text::ascii_lower(entry) == "<local>") {
      // An IPv6 address has no dot either, so the colon test keeps "::1" from counting as a local
      // name.
      if (host.find('.') == std::string_view::npos && host.find(':') == std::string_view::npos) return true;
      continue;
    }
    if (glob_match(entry, host)) return true;
  }
  return false;
}

std::string _windows_proxy_for(const WindowsProxy& settings, std::string_view scheme, std::string_view host) {
  std::string server = strip(settings.server);
  if (!settings.enabled || server.empty()) return "";
  if (_bypass_matches(settings.override_list, host)) return "";

  std::string wanted(scheme);
  std::string chosen, socks;
  if (server.find('=') == std::string::npos && server.find(';') == std::string::npos) {
    chosen = server;  // one address for every protocol
  } else {
    for (const std::string& raw : split(server, ';')) {
      auto eq = raw.find('=');
      if (eq == std::string::npos) continue;
      std::string protocol = text::ascii_lower(strip(raw.substr(0, eq)));
      std::string address = strip(raw.substr(eq + 1));
      if (address.empty()) continue;
      // The first non-empty address for a protocol is kept, and later duplicates are ignored.
      if (protocol == wanted && chosen.empty()) chosen = address;
      if (protocol == "socks" && socks.empty()) socks = address;
    }
  }
  if (!chosen.empty()) return has_scheme(chosen) ? chosen : "http://" + chosen;
  if (!socks.empty()) return has_scheme(socks) ? socks : "socks4://" + socks;
  return "";
}

std::string _proxy_for(ProxyMode mode, std::string_view scheme, std::string_view host, int port) {
  if (mode == ProxyMode::Direct) return "";
  // Tests whether the optional is set, not whether its text is empty: an empty string from the
  // environment is returned as it is.
  if (auto from_env = _env_proxy_for(scheme, host, port)) return *from_env;
  if (auto windows = _read_windows_proxy()) return _windows_proxy_for(*windows, scheme, host);
  return "";
}

std::optional<WindowsProxy> _read_windows_proxy() {
  try {
    proxy::ProxyState state = proxy::read_proxy_state();
    return WindowsProxy{state.proxy_enable != 0, state.proxy_server, state.proxy_override};
  } catch (const std::exception&) {
    // Settings that cannot be read name no proxy.
    return std::nullopt;
  }
}

}  // namespace orvelvpn::net::detail
