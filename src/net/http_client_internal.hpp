#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.hpp"

// Pieces of the client that tests reach directly.
namespace orvelvpn::net::detail {

// The current user's Windows proxy as the client needs it.
struct WindowsProxy {
  bool enabled = false;
  std::string server;         // "host:port", or "http=...;https=...;socks=..."
  std::string override_list;  // the bypass list, ";"-separated, "<local>" included
};

// Reads the Windows proxy; nothing when it cannot be read (the request then goes direct).
std::optional<WindowsProxy> _read_windows_proxy();

// The proxy URL for a request to scheme://host:port, or "" for a direct connection.
// `host` is without brackets.
std::string _proxy_for(ProxyMode mode, std::string_view scheme, std::string_view host, int port);

// From the proxy environment variables; nothing when none of them names a proxy.
std::optional<std::string> _env_proxy_for(std::string_view scheme, std::string_view host, int port);
// Whether a no_proxy list exempts the host ("*" exempts all; entries match the host or a
// parent domain, with or without ":port").
bool _no_proxy_matches(std::string_view no_proxy, std::string_view host, int port);

// From the Windows settings: "" when switched off, bypassed or without an entry for the scheme.
std::string _windows_proxy_for(const WindowsProxy& settings, std::string_view scheme, std::string_view host);
// Whether a ProxyOverride list exempts the host ("*" wildcards, "<local>" = a name without a dot).
bool _bypass_matches(std::string_view override_list, std::string_view host);

// Whether the file holds at least one PEM certificate that can be loaded.
bool _can_load_bundle(const std::filesystem::path& path);

// What libcurl is told to trust for the request's trust rule.
struct TrustFiles {
  bool bundle = false;                // the request's bundle, and nothing else
  std::string ca_file;                // "" = libcurl's built-in file
  std::optional<std::string> ca_dir;  // nothing = libcurl's built-in directory, "" = none
};
TrustFiles _trust_files_for(const Request& request);

// libcurl's TLS options for a request and for its proxy's TLS alike. On Windows the
// revocation check is best effort: a network that blocks the revocation servers must not
// fail every request, while a certificate listed as revoked still fails. Without a bundle
// the system's own roots decide.
long _tls_options(const TrustFiles& trust);

// Blanks and non-ASCII bytes after the authority percent-encoded, as web clients send them.
std::string _quote_url(std::string_view url);

// The user part removed, for messages: everything up to the last "@", whatever the password holds.
std::string _without_credentials(std::string_view url);

}  // namespace orvelvpn::net::detail
