// A link on the way to a file of the data directory, on Windows. Wine 8 answers
// CreateSymbolicLinkW with success and makes nothing, so there the test has nothing to try.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "common/error.hpp"
#include "platform/files.hpp"
#include "support/temp_dir.hpp"

namespace orvelvpn::platform {
namespace {

namespace fs = std::filesystem;

bool made_link(const fs::path& link, const fs::path& target, bool directory) {
  const DWORD flags =
      (directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  std::error_code ec;
  return CreateSymbolicLinkW(link.c_str(), target.c_str(), flags) && fs::is_symlink(link, ec);
}

TEST(Win32Files, ALinkOnTheWayIsNeverFollowed) {
  test::TempDir dir;
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(elsewhere);
  test::write_file(elsewhere / "x.log", "not for the report");
  const fs::path base = dir.path() / "data";
  fs::create_directories(base);
  const FileBelow log{base, fs::path("logs") / "x.log"};
  if (!made_link(base / "logs", elsewhere, true)) GTEST_SKIP() << "no symbolic links can be made here";

  EXPECT_THROW(read_regular_file_tail(log, 100), Error);
  EXPECT_THROW(append_to_log(log, "entry"), Error);
  EXPECT_EQ(test::read_file(elsewhere / "x.log"), "not for the report");

  fs::remove(base / "logs");
  fs::create_directory(base / "logs");
  ASSERT_TRUE(made_link(base / "logs" / "x.log", elsewhere / "x.log", false));
  EXPECT_THROW(read_regular_file_tail(log, 100), Error);
  EXPECT_THROW(append_to_log(log, "entry"), Error);
  EXPECT_EQ(test::read_file(elsewhere / "x.log"), "not for the report");
}

}  // namespace
}  // namespace orvelvpn::platform
