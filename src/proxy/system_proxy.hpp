#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

namespace orvelvpn::proxy {

// The current user's system proxy: the five values of the Internet Settings key. Every
// field is given on construction.
struct ProxyState {
  ProxyState(std::int64_t proxy_enable, std::string proxy_server, std::string proxy_override,
             std::string auto_config_url, std::int64_t auto_detect)
      : proxy_enable(proxy_enable),
        proxy_server(std::move(proxy_server)),
        proxy_override(std::move(proxy_override)),
        auto_config_url(std::move(auto_config_url)),
        auto_detect(auto_detect) {}

  std::int64_t proxy_enable;    // 0: off, anything else: on
  std::string proxy_server;     // as Windows stores it, e.g. "host:port" or "http=...;https=..."
  std::string proxy_override;   // the bypass list
  std::string auto_config_url;  // proxy auto-configuration script
  std::int64_t auto_detect;

  bool operator==(const ProxyState&) const = default;
};

// Below HKEY_CURRENT_USER.
inline constexpr const char* INTERNET_SETTINGS =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// The loopback ports of the program's own local proxy, in the order they are probed.
inline constexpr std::array<int, 2> MANAGED_PROXY_PORTS{2080, 2081};

// %USERPROFILE%\AppData\Roaming\OrvelVPN\previous_proxy.json; follows USERPROFILE at each call.
std::filesystem::path PREVIOUS_PROXY_PATH();

// Reads the five values (absent ones give 0 or empty text). Throws orvelvpn::Error with the
// system's message when the key or a value cannot be read, or an integer value holds a
// string that is not a decimal integer.
ProxyState read_proxy_state();

// Sets all five values, then notifies WinINet. Throws when the key cannot be opened or a
// value cannot be set (an integer outside 0..2^32-1 cannot); values set before stay and no
// notification goes out.
void write_proxy_state(const ProxyState& state);

// Writes the settings saved in previous_proxy.json, if that file exists, and deletes it
// whatever happens. True only when the saved settings were written. Only a failure to delete
// the file is thrown.
bool restore_previous_proxy();

// True when something exists at PREVIOUS_PROXY_PATH().
bool has_unrestored_proxy();

// Switches the system proxy off when it names a managed loopback port on which nothing
// answers. True only when it wrote. Read and write failures are thrown.
bool clear_dead_orvelvpn_proxy();

}  // namespace orvelvpn::proxy
