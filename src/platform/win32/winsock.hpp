#pragma once

// Winsock's start-up and the loopback address, for the socket layer and the tests' raw
// servers; win32 code only. winsock2.h must come before windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>

namespace orvelvpn::platform::win32 {

// Starts Winsock 2.2 once per process; a failure shows in the socket calls that follow.
inline void ensure_winsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

inline sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace orvelvpn::platform::win32
