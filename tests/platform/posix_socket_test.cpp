#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.hpp"
#include "platform/socket_internal.hpp"
#include "support/ci.hpp"
#include "support/posix_other_user.hpp"

namespace orvelvpn::platform {
namespace {

using namespace std::chrono_literals;

// Takes the address as four bytes in written order, while the tables below print it as one
// reversed hex word, 0100007F.
TcpEndpoint loopback_v4(int port) {
  const unsigned char bytes[4] = {127, 0, 0, 1};
  return detail::_ipv4_endpoint(bytes, port);
}

TEST(PosixSocket, OwnerUidIsReadFromTheRowOfThePeersEnd) {
  // 127.0.0.1 as the kernel prints it on a little-endian machine; 0xBCF0 = 48368,
  // 0xD431 = 54321. The listener's own row (local 48368) and another connection's row
  // must not be taken for the peer's.
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:BCF0 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 101 1 0\n"
      "   1: 0100007F:BCF0 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 102 1 0\n"
      "   2: 0100007F:D432 0100007F:BCF0 01 00000000:00000000 00:00000000 00000000  1001        0 103 1 0\n"
      "   3: 0100007F:D431 0100007F:BCF0 01 00000000:00000000 00:00000000 00000000 65534        0 104 1 0\n";
  const std::string closed =  // TIME_WAIT: uid and inode 0 whoever owned it
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:D431 0100007F:BCF0 06 00000000:00000000 03:00001770 00000000     0        0 0 3 0\n";
  const std::string tcp6 =  // an IPv6 socket that reached the IPv4 listener: ::ffff:127.0.0.1
      "  sl  local_address                         remote_address                        st tx_queue "
      "rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0000000000000000FFFF00000100007F:D431 0000000000000000FFFF00000100007F:BCF0 01 "
      "00000000:00000000 00:00000000 00000000  1002        0 105 1 0\n";
  const TcpEndpoint peer = loopback_v4(54321), listener = loopback_v4(48368);

  // The row wanted has the peer as its local address and the listener as its remote one: row 3.
  // Row 1 is the same pair reversed, and row 2 has port 0xD432 = 54322.
  EXPECT_EQ(detail::_tcp_table_owner_uid(tcp, peer, listener), 65534u);
  EXPECT_EQ(detail::_tcp_table_owner_uid(tcp, listener, peer), 0u);  // our own end of it
  // State 06 must give no owner; taking its uid 0 at face value would name root.
  EXPECT_EQ(detail::_tcp_table_owner_uid(closed, peer, listener), std::nullopt);
  EXPECT_EQ(detail::_tcp_table_owner_uid(tcp6, peer, listener), 1002u);
  EXPECT_EQ(detail::_tcp_table_owner_uid(tcp, loopback_v4(1), listener), std::nullopt);
  // Fields that are not hex make a row no match, not an error.
  EXPECT_EQ(detail::_tcp_table_owner_uid("garbage\n0: zz:zz yy:yy 01\n", peer, listener), std::nullopt);
}

TEST(PosixSocket, PeerUnderAnotherUidIsNotTheSameUser) {
  ORVELVPN_REQUIRE_OTHER_USER();
  TcpListener listener(0, 4);
  {
    test::OtherUserClient other(listener.port(), "exit\n");
    auto conn = listener.accept();
    ASSERT_TRUE(conn.has_value());
    EXPECT_EQ(conn->receive(32, 5s), "exit\n");
    EXPECT_EQ(peer_owner(*conn, true), PeerOwner::other_user);
    conn->close();
    EXPECT_EQ(other.wait(), 0);
  }
  auto own = connect_loopback(listener.port(), 1s);
  ASSERT_TRUE(own.has_value());
  auto conn = listener.accept();
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(peer_owner(*conn, true), PeerOwner::same_user);
}

// Runs body on a thread of its own in a new network namespace with its loopback up: what a
// connection meets there are the kernel's defaults alone, not the machine's settings (an
// abort on a full queue would refuse instead). Nothing when the namespace cannot be had;
// the reason is in `why`.
bool in_own_network_namespace(const std::function<void()>& body, std::string& why) {
  bool entered = false;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 &&
                    (ifr.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
    if (fd >= 0) ::close(fd);
    if (!up) {
      why = std::string("bringing up lo: ") + std::strerror(errno);
      return;
    }
    entered = true;
    body();
  }).join();
  return entered;
}

// A listener that never accepts and whose queue is full drops the SYN of a new connection,
// so only the time-out ends the connect: after about the time asked, with no socket.
TEST(PosixSocket, ConnectTimesOutWhenNobodyAnswers) {
  constexpr auto timeout = 300ms;
  std::optional<std::chrono::milliseconds> took;
  int queued = 0;
  std::string why;
  const bool ran = in_own_network_namespace(
      [&] {
        TcpListener listener(0, 0);
        std::vector<TcpConnection> held;
        while (!took && queued < 8) {
          const auto start = std::chrono::steady_clock::now();
          auto conn = connect_loopback(listener.port(), timeout);
          if (conn) {
            held.push_back(std::move(*conn));
            ++queued;
            continue;
          }
          took =
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        }
      },
      why);
  if (!ran) ORVELVPN_SKIP_UNLESS_CI("needs a network namespace of its own (root): " << why);
  ASSERT_TRUE(took) << "the queue never filled: " << queued << " connections taken";
  EXPECT_GE(*took, timeout - 10ms);
  EXPECT_LT(*took, timeout + 2s);  // the kernel's own time-out would be minutes
}

}  // namespace
}  // namespace orvelvpn::platform
