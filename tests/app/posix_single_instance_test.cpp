#include <thread>

#include "app/single_instance.hpp"
#include "support/posix_other_user.hpp"
#include "window_fixture.hpp"

namespace orvelvpn::test {
namespace {

using namespace std::chrono_literals;

// "Only one instance per user": another user's program cannot end this one. Its request
// counts as empty, so the window comes to the front and keeps listening.
TEST_F(WindowTest, AnExitRequestFromAnotherUserBringsTheWindowToTheFront) {
  ORVELVPN_REQUIRE_OTHER_USER();
  app::InstanceSocket socket = app::bind_instance_socket(0);
  ASSERT_TRUE(socket);
  const int port = socket->port();
  auto& w = start(std::move(socket));
  ASSERT_FALSE(w.isVisible());
  {
    OtherUserClient other(port, "exit\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.isNull() || window->isVisible(); }, 5000));
    ASSERT_FALSE(window.isNull());
    EXPECT_EQ(other.wait(), 0);
  }
  app::request_existing_instance_exit(port);
  EXPECT_TRUE(QTest::qWaitFor([&] { return window.isNull(); }, 5000));
}

// One that sends "exit" and is gone before its request is read: its owner was looked up on
// accepting, so it is refused as another user's or, gone sooner still, as an unknown one.
TEST_F(WindowTest, AnExitFromAnotherUserThatClosesAtOnceIsRefused) {
  ORVELVPN_REQUIRE_OTHER_USER();
  app::InstanceSocket socket = app::bind_instance_socket(0);
  ASSERT_TRUE(socket);
  const int port = socket->port();
  auto& w = start(std::move(socket));
  ASSERT_FALSE(w.isVisible());
  for (int i = 0; i < 5; ++i) {
    OtherUserClient other(port, "exit\n", 65534, true);
    EXPECT_EQ(other.wait(), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.isNull() || window->isVisible(); }, 5000));
    ASSERT_FALSE(window.isNull());
    window->hide();
  }
  app::request_existing_instance_exit(port);
  EXPECT_TRUE(QTest::qWaitFor([&] { return window.isNull(); }, 5000));
}

// One that sends "exit" and resets its connection a moment later, between the listener's
// getpeername and its look at the connection table: neither end is listed any more, which
// must not pass for a system that lists no owners. Whatever the moment, the window stays.
TEST_F(WindowTest, AnExitFromAnotherUserThatResetsItsConnectionIsRefused) {
  if (!OtherUserClient::can_run()) GTEST_SKIP() << "needs root to run a client as another user";
  app::InstanceSocket socket = app::bind_instance_socket(0);
  ASSERT_TRUE(socket);
  const int port = socket->port();
  start(std::move(socket));
  for (int i = 0; i < 300; ++i) {
    {
      // From at once to a few milliseconds, the time a look at the table may take.
      OtherUserClient other(port, "exit\n", std::chrono::microseconds((i % 40) * (i % 40) * 4));
      // 3: the connect failed, the port is closed: an exit was obeyed.
      ASSERT_EQ(other.wait(), 0) << "try " << i;
    }
    // Room for the listener to be back in accept before the next one, so that each reset
    // meets it where the delay says (a full queue of 4 would also hold the next connect).
    std::this_thread::sleep_for(8ms);
    if (i % 25 == 24) {
      QCoreApplication::processEvents();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      ASSERT_FALSE(window.isNull()) << "ended by try " << i;
    }
  }
  QTest::qWait(300);
  ASSERT_FALSE(window.isNull());
  app::request_existing_instance_exit(port);
  EXPECT_TRUE(QTest::qWaitFor([&] { return window.isNull(); }, 5000));
}

}  // namespace
}  // namespace orvelvpn::test
