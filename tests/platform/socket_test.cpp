/*
 * Exercises the loopback TCP layer with real sockets within one process: a listener is opened on
 * port 0, the port the system chose is read back, and a client connects to it. A finished
 * connection waits in the listener's queue, so a test can connect first and accept afterwards on
 * one thread. The last tests ask who owns the peer's end, and what they expect depends on whether
 * the system lists owners.
 */
#include "platform/socket.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/error.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace orvelvpn::platform {
namespace {

using namespace std::chrono_literals;

// The port number is copied into the result before the listener is destroyed, so the caller gets a
// port that was free a moment ago and has no listener of ours.
int closed_port() {
  TcpListener listener(0, 1);
  return listener.port();
}

TEST(Socket, ConnectToAClosedPortGivesNothingAtOnce) {
  EXPECT_FALSE(connect_loopback(closed_port(), 250ms).has_value());
  EXPECT_FALSE(connect_loopback(0, 250ms).has_value());
  // TCP ports end at 65535. Cut to 16 bits, 70000 would become 4464 and might reach some other
  // program.
  EXPECT_FALSE(connect_loopback(70000, 250ms).has_value());
}

TEST(Socket, ListenerAcceptsAndReceivesWithALimit) {
  TcpListener listener(0, 4);
  std::thread client([port = listener.port()] {
    auto conn = connect_loopback(port, 1s);
    ASSERT_TRUE(conn.has_value());
    conn->send_all("exit\n and much more than thirty-two bytes");
  });
  auto conn = listener.accept();
  ASSERT_TRUE(conn.has_value());
  client.join();
  // The client sends 41 bytes, so with a limit of 32 at least one more receive is needed to get
  // the rest.
  const std::string first = conn->receive(32, 5s);
  EXPECT_FALSE(first.empty());
  EXPECT_LE(first.size(), 32u);
  EXPECT_EQ(first.substr(0, 5), "exit\n");
  std::string rest;
  // An empty string means the peer has closed; silence throws instead, as the next test shows.
  for (std::string part; !(part = conn->receive(64, 5s)).empty();) rest += part;
  EXPECT_EQ(first + rest, "exit\n and much more than thirty-two bytes");
}

TEST(Socket, ReceiveTimesOutWhenNothingArrives) {
  TcpListener listener(0, 4);
  auto client = connect_loopback(listener.port(), 1s);
  ASSERT_TRUE(client.has_value());
  auto conn = listener.accept();
  ASSERT_TRUE(conn.has_value());
  // The client is still open here, so the wait ends by time and not by the end of the stream.
  EXPECT_THROW(conn->receive(32, 50ms), Error);
}

TEST(Socket, HandlesAreNotInherited) {
  TcpListener listener(0, 4);
  auto client = connect_loopback(listener.port(), 1s);
  ASSERT_TRUE(client.has_value());
  auto accepted = listener.accept();
  ASSERT_TRUE(accepted.has_value());
  EXPECT_FALSE(is_inheritable(listener.native_handle()));
  EXPECT_FALSE(is_inheritable(client->native_handle()));
  EXPECT_FALSE(is_inheritable(accepted->native_handle()));
}

TEST(Socket, APortInUseCannotBeHadAndIsFreeAfterClose) {
  // Held by pointer so that close() and destruction can be checked apart: the port must refuse
  // connections after the first and be free to bind after the second.
  auto first = std::make_unique<TcpListener>(0, 4);
  const int port = first->port();
  EXPECT_THROW(TcpListener(port, 4), Error);
  first->close();
  EXPECT_FALSE(connect_loopback(port, 250ms).has_value());
  first.reset();
  EXPECT_NO_THROW(TcpListener(port, 4));
}

TEST(Socket, CloseFromAnotherThreadEndsAccept) {
  TcpListener listener(0, 4);
  std::thread closer([&] {
    // The pause gives the main thread time to block in accept() before the listener is closed.
    std::this_thread::sleep_for(100ms);
    listener.close();
  });
  EXPECT_FALSE(listener.accept().has_value());
  closer.join();
  EXPECT_FALSE(listener.accept().has_value());
}

// Wine 8 lists accepted connections with owner pid 0, and others only after a moment.
bool owners_are_listed() {
#ifdef _WIN32
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr;
#else
  return true;
#endif
}

// Decided from a connection of our own: Linux and Windows list both ends' owners; Wine lists
// accepted connections with pid 0.
TEST(Socket, OwnersAreListedWhereTheSystemNamesThem) {
  EXPECT_EQ(connection_owners_listed(), owners_are_listed());
}

TEST(Socket, PeerOfAConnectionFromThisProcessIsTheSameUser) {
  const bool listed = connection_owners_listed();
  TcpListener listener(0, 4);
  auto client = connect_loopback(listener.port(), 1s);
  ASSERT_TRUE(client.has_value());
  auto accepted = listener.accept();
  ASSERT_TRUE(accepted.has_value());
  if (owners_are_listed()) {
    EXPECT_EQ(peer_owner(*accepted, listed), PeerOwner::same_user);
    EXPECT_EQ(peer_owner(*client, listed), PeerOwner::same_user);
  } else {
    // Wine lists accepted connections with pid 0, and a connecting one's pid only after a
    // moment: never another user, and unreported while it names no owner.
    const PeerOwner first = peer_owner(*accepted, listed);
    EXPECT_TRUE(first == PeerOwner::unreported || first == PeerOwner::same_user) << static_cast<int>(first);
    EXPECT_NE(peer_owner(*client, listed), PeerOwner::other_user);
  }
#ifndef _WIN32
  // The peer's end gone: where owners are listed, that owner is unknown, never unreported.
  client->close();
  EXPECT_EQ(peer_owner(*accepted, true), PeerOwner::unknown);
#endif
  accepted->close();
  // With our own end closed the answer is unknown, whatever `listed` says.
  EXPECT_EQ(peer_owner(*accepted, listed), PeerOwner::unknown);
}

}  // namespace
}  // namespace orvelvpn::platform
