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

}  // namespace
}  // namespace orvelvpn::test
