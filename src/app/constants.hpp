#pragma once

namespace orvelvpn::app {

inline constexpr const char* APP_TITLE = "Orvel VPN";
inline constexpr const char* APP_VERSION = "v1.0.58";
inline constexpr const char* INSTANCE_HOST = "127.0.0.1";
inline constexpr int INSTANCE_PORT = 48372;

}  // namespace orvelvpn::app
