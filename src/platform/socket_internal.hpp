#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace orvelvpn::platform {

// One end of a TCP connection: the address as 16 bytes (IPv4 as ::ffff:a.b.c.d) and the port.
struct TcpEndpoint {
  std::array<std::uint8_t, 16> address{};
  int port = 0;

  bool operator==(const TcpEndpoint&) const = default;
};

namespace detail {

// An IPv4 address (4 bytes in network order) or an IPv6 one (16 bytes) with its port.
inline TcpEndpoint _ipv4_endpoint(const void* address, int port) {
  TcpEndpoint end;
  end.address[10] = end.address[11] = 0xFF;
  std::memcpy(end.address.data() + 12, address, 4);
  end.port = port;
  return end;
}

inline TcpEndpoint _ipv6_endpoint(const void* address, int port) {
  TcpEndpoint end;
  std::memcpy(end.address.data(), address, 16);
  end.port = port;
  return end;
}

// The end that getsockname or getpeername gave; nothing for another address family.
inline std::optional<TcpEndpoint> _endpoint_of(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(addr);
    return _ipv4_endpoint(&v4.sin_addr, ntohs(v4.sin_port));
  }
  if (addr.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(addr);
    return _ipv6_endpoint(&v6.sin6_addr, ntohs(v6.sin6_port));
  }
  return std::nullopt;
}

// The uid of the socket whose local end is `local` and whose remote end is `remote`, read
// from the text of /proc/net/tcp or /proc/net/tcp6. Rows without an inode (a socket already
// closed, in TIME_WAIT or FIN_WAIT2) show uid 0 whoever owned them, so they count as not found.
std::optional<std::uint32_t> _tcp_table_owner_uid(std::string_view table, const TcpEndpoint& local,
                                                  const TcpEndpoint& remote);

}  // namespace detail

}  // namespace orvelvpn::platform
