#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "common/error.hpp"
#include "platform/files.hpp"
#include "support/temp_dir.hpp"

namespace orvelvpn::platform {
namespace {

namespace fs = std::filesystem;

std::string error_of(const std::function<void()>& step) {
  try {
    step();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

// A link anywhere below the base, the folder of the logs included, is never followed: not to
// read a tail, not to append, not to rotate. Whatever the link leads to stays as it was.
TEST(PosixFiles, ALinkOnTheWayIsNeverFollowed) {
  test::TempDir dir;
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(elsewhere);
  test::write_file(elsewhere / "x.log", "not for the report");
  const fs::path base = dir.path() / "data";
  fs::create_directories(base);
  const FileBelow log{base, fs::path("logs") / "x.log"};

  // The folder itself a link.
  fs::create_directory_symlink(elsewhere, base / "logs");
  EXPECT_NE(error_of([&] { read_regular_file_tail(log, 100); }).find("символическая ссылка"),
            std::string::npos);
  EXPECT_NE(error_of([&] { append_to_log(log, "entry"); }).find("символическая ссылка"), std::string::npos);
  EXPECT_EQ(test::read_file(elsewhere / "x.log"), "not for the report");

  // A real folder, but the log a link, dangling or not.
  fs::remove(base / "logs");
  fs::create_directory(base / "logs");
  fs::create_symlink(elsewhere / "x.log", base / "logs" / "x.log");
  EXPECT_NE(error_of([&] { read_regular_file_tail(log, 100); }).find("символическая ссылка"),
            std::string::npos);
  EXPECT_NE(error_of([&] { append_to_log(log, "entry"); }).find("символическая ссылка"), std::string::npos);
  fs::remove(base / "logs" / "x.log");
  fs::create_symlink(elsewhere / "new.log", base / "logs" / "x.log");
  EXPECT_THROW(append_to_log(log, "entry"), Error);
  EXPECT_FALSE(fs::exists(elsewhere / "new.log"));
  EXPECT_EQ(test::read_file(elsewhere / "x.log"), "not for the report");

  // The previous generation a link: rotation replaces the link, not what it leads to.
  fs::remove(base / "logs" / "x.log");
  fs::create_symlink(elsewhere / "x.log", base / "logs" / "x.log.1");
  append_to_log(log, "first\n", 10);
  append_to_log(log, "second\n", 10);
  EXPECT_FALSE(fs::is_symlink(base / "logs" / "x.log.1"));
  EXPECT_EQ(test::read_file(base / "logs" / "x.log.1"), "first\n");
  EXPECT_EQ(test::read_file(base / "logs" / "x.log"), "second\n");
  EXPECT_EQ(test::read_file(elsewhere / "x.log"), "not for the report");

  // A link above the base is the base's own business: followed.
  fs::create_directory_symlink(base, dir.path() / "data-link");
  const auto tail = read_regular_file_tail({dir.path() / "data-link", log.relative}, 100);
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(tail->bytes, "second\n");
}

// Neither a FIFO in place of a log nor a device holds anyone up, and a new log is the
// user's alone.
TEST(PosixFiles, OnlyARegularFileIsWrittenAndANewOneIsPrivate) {
  test::TempDir dir;
  fs::create_directory(dir.path() / "logs");
  ASSERT_EQ(::mkfifo((dir.path() / "logs" / "fifo.log").c_str(), 0600), 0);
  EXPECT_NE(error_of([&] {
              append_to_log({dir.path(), fs::path("logs") / "fifo.log"}, "x");
            }).find("не обычный файл"),
            std::string::npos);
  EXPECT_THROW(read_regular_file_tail({dir.path(), fs::path("logs") / "fifo.log"}, 10), Error);

  const mode_t old_mask = ::umask(0);
  append_to_log({dir.path(), fs::path("logs") / "new.log"}, "x");
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "logs" / "new.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace orvelvpn::platform
