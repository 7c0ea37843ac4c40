#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/socket.hpp"
#include "platform/socket_internal.hpp"
#include "support/posix_other_user.hpp"

namespace orvelvpn::platform {
namespace {

using namespace std::chrono_literals;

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

  EXPECT_EQ(detail::_tcp_table_owner_uid(tcp, peer, listener), 65534u);
  EXPECT_EQ(detail::_tcp_table_owner_uid(tcp, listener, peer), 0u);  // our own end of it
  EXPECT_EQ(detail::_tcp_table_owner_uid(closed, peer, listener), std::nullopt);
  EXPECT_EQ(detail::_tcp_table_owner_uid(tcp6, peer, listener), 1002u);
  EXPECT_EQ(detail::_tcp_table_owner_uid(tcp, loopback_v4(1), listener), std::nullopt);
  EXPECT_EQ(detail::_tcp_table_owner_uid("garbage\n0: zz:zz yy:yy 01\n", peer, listener), std::nullopt);
}

TEST(PosixSocket, PeerUnderAnotherUidIsNotTheSameUser) {
  if (!test::OtherUserClient::can_run()) GTEST_SKIP() << "needs root to run a client as another user";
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

}  // namespace
}  // namespace orvelvpn::platform
