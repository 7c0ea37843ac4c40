// The instance port is one per machine: when another user's instance holds it, a new
// instance says so instead of ending silently.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "app/constants.hpp"
#include "app/single_instance.hpp"
#include "platform/socket.hpp"
#include "support/ci.hpp"
#include "support/posix_other_user.hpp"

namespace orvelvpn::app {
namespace {

// Listening on port 0 lets the system pick an unused port. The listener closes as the function
// returns, so the number comes back with nobody listening on it.
int free_port() {
  platform::TcpListener probe(0, 1);
  return probe.port();
}

TEST(InstancePortHolder, AnotherUsersInstanceIsNamedAndSaidSo) {
  if (!test::OtherUserClient::can_run()) ORVELVPN_SKIP_UNLESS_CI("needs root to listen as another user");
  const int port = free_port();
  EXPECT_EQ(instance_port_holder(port), InstancePortHolder::nobody);
  {
    // Listens until the end of this block, so the refused claim and the holder lookup both meet a
    // taken port.
    test::OtherUserListener other(port);
    ASSERT_TRUE(other.listening());
    EXPECT_EQ(claim_single_instance({port, false, std::chrono::milliseconds(200),
                                     std::chrono::milliseconds(0), 2, std::chrono::milliseconds(10)}),
              nullptr);
    const auto holder = instance_port_holder(port);
    EXPECT_EQ(holder, InstancePortHolder::other_user);
    const LostClaim lost = lost_claim(holder, port);
    EXPECT_EQ(lost.message, OTHER_USER_INSTANCE_MESSAGE);
    EXPECT_NE(lost.log.find(std::to_string(port)), std::string::npos);
  }
  platform::TcpListener ours(0, 4);
  std::optional<platform::TcpConnection> held;
  // accept blocks, so it runs beside the lookup, whose connection is what lets it return; without
  // one the join below would hang. held keeps the accepted end open until the test ends.
  std::thread accepting([&] { held = ours.accept(); });
  EXPECT_EQ(instance_port_holder(ours.port()), InstancePortHolder::same_user);
  accepting.join();
  EXPECT_TRUE(lost_claim(InstancePortHolder::same_user, port).message.empty());
}

}  // namespace
}  // namespace orvelvpn::app
