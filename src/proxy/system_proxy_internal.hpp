#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>

#include "platform/internet_settings.hpp"
#include "proxy/system_proxy.hpp"

namespace orvelvpn::proxy {

inline constexpr std::chrono::milliseconds PORT_PROBE_TIMEOUT{250};

namespace detail {

// Integer form of a registry value: numbers as they are, strings holding a decimal integer
// (white space around it allowed); any other string throws.
std::int64_t _read_value(platform::InternetSettingsKey& key, const std::string& name, std::int64_t fallback);

// Text form of a registry value: strings as they are (not expanded), numbers in decimal.
std::string _read_value(platform::InternetSettingsKey& key, const std::string& name,
                        const std::string& fallback);

// INTERNET_OPTION_SETTINGS_CHANGED, then INTERNET_OPTION_REFRESH.
void _notify_windows();

// Whether something accepts a TCP connection on 127.0.0.1:port within the probe time-out.
bool _is_local_port_open(int port);

// Whether the server text names a managed port ("127.0.0.1:{port}" or "localhost:{port}",
// blanks removed, any case, at the start of the text or after "=", ";", "/" or a blank, with
// no digit after it), and the first one named in the order of `ports`.
bool _uses_orvelvpn_loopback_proxy(const ProxyState& state, std::span<const int> ports = MANAGED_PROXY_PORTS);
std::optional<int> _managed_proxy_port(const ProxyState& state,
                                       std::span<const int> ports = MANAGED_PROXY_PORTS);

// clear_dead_orvelvpn_proxy over a given port list.
bool _clear_dead_orvelvpn_proxy(std::span<const int> ports);

// A decimal integer with optional sign and white space around it; saturates beyond 64 bits.
std::optional<std::int64_t> _parse_decimal(const std::string& text);

}  // namespace detail

}  // namespace orvelvpn::proxy
