#include "platform/paths.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace orvelvpn::platform {
namespace {

TEST(Paths, UserProfileOrder){{test::ScopedEnv a("USERPROFILE", "/tmp/profile-a");
test::ScopedEnv b("HOMEDRIVE", "/tmp");
test::ScopedEnv c("HOMEPATH", "/drive-b");
EXPECT_EQ(user_profile_dir(), "/tmp/profile-a");
}  // namespace
{
  test::ScopedEnv a("USERPROFILE", std::nullopt);
  test::ScopedEnv b("HOMEDRIVE", "/tmp");
  test::ScopedEnv c("HOMEPATH", "/drive-b");
  EXPECT_EQ(user_profile_dir(), "/tmp/drive-b");
}
#ifndef _WIN32
{
  test::ScopedEnv a("USERPROFILE", std::nullopt);
  test::ScopedEnv b("HOMEDRIVE", std::nullopt);
  test::ScopedEnv c("HOMEPATH", std::nullopt);
  test::ScopedEnv d("HOME", "/tmp/home-c");
  EXPECT_EQ(user_profile_dir(), "/tmp/home-c");
}
#endif
}  // namespace orvelvpn::platform

TEST(Paths, Utf8RoundTrip) {
  const std::string name = "/tmp/Пользователь [1]/a b";
  EXPECT_EQ(path_to_utf8(path_from_utf8(name)), name);
  EXPECT_FALSE(executable_path().empty());
}

}  // namespace
}  // namespace orvelvpn::platform
