#include "platform/system.hpp"

#include <gtest/gtest.h>

namespace orvelvpn::test {
namespace {

TEST(System, DescribesTheMachine) {
  EXPECT_FALSE(platform::host_name().empty());
  EXPECT_FALSE(platform::machine_architecture().empty());
  EXPECT_NE(platform::os_description().find('-'), std::string::npos);
}

}  // namespace
}  // namespace orvelvpn::test
