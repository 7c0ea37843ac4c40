#include "platform/files.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/error.hpp"
#include "support/temp_dir.hpp"

namespace orvelvpn::platform {
namespace {

namespace fs = std::filesystem;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// Crossing the cap renames the log to ".1", replacing the older one, and starts a new file
// with the entry that would have crossed it; no log holds more than the cap, except one
// entry longer than the cap itself, alone in its file.
TEST(LogFile, CrossingTheCapStartsANewFileAndKeepsThePreviousOne) {
  test::TempDir dir;
  fs::create_directory(dir.path() / "logs");
  const FileBelow log{dir.path(), fs::path("logs") / "x.log"};
  const fs::path current = dir.path() / "logs" / "x.log";
  const fs::path previous = dir.path() / "logs" / "x.log.1";
  constexpr std::uint64_t CAP = 100;
  const std::string a(60, 'a'), b(30, 'b'), c(20, 'c'), d(50, 'd'), e(40, 'e'), big(150, 'f');

  append_to_log(log, a, CAP);
  append_to_log(log, b, CAP);
  EXPECT_EQ(test::read_file(current), a + b);  // 90: not past the cap
  EXPECT_FALSE(fs::exists(previous));

  append_to_log(log, c, CAP);  // 110 would pass it
  EXPECT_EQ(test::read_file(previous), a + b);
  EXPECT_EQ(test::read_file(current), c);

  append_to_log(log, d, CAP);
  append_to_log(log, e, CAP);  // the older ".1" goes
  EXPECT_EQ(test::read_file(previous), c + d);
  EXPECT_EQ(test::read_file(current), e);

  append_to_log(log, big, CAP);
  EXPECT_EQ(test::read_file(previous), e);
  EXPECT_EQ(test::read_file(current), big);
  append_to_log(log, a, CAP);
  EXPECT_EQ(test::read_file(previous), big);
  EXPECT_EQ(test::read_file(current), a);
  EXPECT_EQ(names_in(dir.path() / "logs"), (std::set<std::string>{"x.log", "x.log.1"}));

  // The product's cap is far off: no rotation.
  append_to_log(log, b);
  EXPECT_EQ(test::read_file(current), a + b);
  EXPECT_EQ(LOG_SIZE_CAP, 10u * 1024 * 1024);
}

TEST(LogFile, MissingFoldersAndWrongPathsFail) {
  test::TempDir dir;
  EXPECT_THROW(append_to_log({dir.path(), fs::path("logs") / "x.log"}, "lost"), Error);
  EXPECT_FALSE(fs::exists(dir.path() / "logs"));
  EXPECT_EQ(read_regular_file_tail({dir.path(), fs::path("logs") / "x.log"}, 10), std::nullopt);
  EXPECT_EQ(read_regular_file_tail({dir.path() / "absent", "x.log"}, 10), std::nullopt);
  for (const fs::path& relative : {fs::path(".."), fs::path("logs") / ".." / "x.log", fs::path()}) {
    EXPECT_THROW(append_to_log({dir.path(), relative}, "x"), Error) << relative;
    EXPECT_THROW(read_regular_file_tail({dir.path(), relative}, 10), Error) << relative;
  }
  // A folder where the file belongs.
  fs::create_directories(dir.path() / "logs" / "x.log");
  EXPECT_THROW(append_to_log({dir.path(), fs::path("logs") / "x.log"}, "x"), Error);
  EXPECT_THROW(read_regular_file_tail({dir.path(), fs::path("logs") / "x.log"}, 10), Error);
}

TEST(FileTail, TheEndOfAFileBelowItsBase) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "a" / "b");
  test::write_file(dir.path() / "a" / "b" / "f.txt", "0123456789");
  const auto tail = read_regular_file_tail({dir.path(), fs::path("a") / "b" / "f.txt"}, 4);
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(tail->bytes, "6789");
  EXPECT_EQ(tail->start, 6u);
  const auto whole = read_regular_file_tail({dir.path(), fs::path("a") / "b" / "f.txt"}, 100);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->bytes, "0123456789");
  EXPECT_EQ(whole->start, 0u);
}

}  // namespace
}  // namespace orvelvpn::platform
