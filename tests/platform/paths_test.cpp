#include "platform/paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "support/temp_dir.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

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

// PowerShell comes from the system directory alone: not from %SystemRoot%, which anyone who
// starts the program may set, nor from PATH or the working directory. Off Windows the tests'
// stand-in is found on PATH.
TEST(Paths, PowerShellIsTakenFromTheSystemDirectoryOnly) {
  test::TempDir decoy;
  test::write_file(decoy.path() / "powershell.exe", "");
  test::write_file(decoy.path() / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe", "");
  test::ScopedEnv root("SystemRoot", decoy.path().string());
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(decoy.path());
#ifdef _WIN32
  test::ScopedEnv path("PATH", decoy.path().string());
  wchar_t dir[MAX_PATH];
  ASSERT_GT(GetSystemDirectoryW(dir, MAX_PATH), 0u);
  const auto expected = std::filesystem::path(dir) / "WindowsPowerShell" / "v1.0" / "powershell.exe";
  EXPECT_EQ(powershell_location(), expected);
  const auto found = system_powershell_path();
  EXPECT_EQ(found, std::filesystem::is_regular_file(expected) ? std::optional(expected) : std::nullopt);
#else
  test::TempDir bin;
  test::ScopedEnv path("PATH", bin.path().string());
  EXPECT_EQ(system_powershell_path(), std::nullopt);
  test::write_file(bin.path() / "powershell.exe", "");
  EXPECT_EQ(system_powershell_path(), bin.path() / "powershell.exe");
#endif
  std::filesystem::current_path(cwd);
}

TEST(Paths, Utf8RoundTrip) {
  const std::string name = "/tmp/Пользователь [1]/a b";
  EXPECT_EQ(path_to_utf8(path_from_utf8(name)), name);
  EXPECT_FALSE(executable_path().empty());
}

TEST(Paths, FindOnPathTakesTheFirstUsableEntryAndAnEmptyOneOnlyWhenTold) {
  namespace fs = std::filesystem;
#ifdef _WIN32
  const std::string sep = ";";
#else
  const std::string sep = ":";
#endif
  test::TempDir root;
  const fs::path none = root.path() / "none", first = root.path() / "first", second = root.path() / "second";
  for (const auto& dir : {none, first, second}) fs::create_directories(dir);
  test::write_file(first / "tool", "");
  test::write_file(second / "tool", "");
  const auto is_file = [](const fs::path& p) { return fs::is_regular_file(p); };
  const std::string list = none.string() + sep + sep + first.string() + sep + second.string();

  EXPECT_EQ(find_on_path("tool", list, is_file), first / "tool");
  EXPECT_EQ(
      find_on_path("tool", list, [&](const fs::path& p) { return is_file(p) && p.parent_path() != first; }),
      second / "tool");
  EXPECT_EQ(find_on_path("missing", list, is_file), std::nullopt);

  // Every entry is asked in order; an empty one (the whole of an empty list too) only as what
  // the caller names, never as the working directory by itself.
  std::vector<fs::path> asked;
  const auto record = [&](const fs::path& p) {
    asked.push_back(p);
    return false;
  };
  find_on_path("tool", list, record);
  EXPECT_EQ(asked, (std::vector<fs::path>{none / "tool", first / "tool", second / "tool"}));
  asked.clear();
  find_on_path("tool", list, record, ".");
  EXPECT_EQ(asked,
            (std::vector<fs::path>{none / "tool", fs::path(".") / "tool", first / "tool", second / "tool"}));
  asked.clear();
  find_on_path("tool", "", record);
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(find_on_path("tool", "", is_file, second.string()), second / "tool");
}

}  // namespace
}  // namespace orvelvpn::platform
