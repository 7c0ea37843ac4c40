/*
 * Checks the text that add_log leaves in the log file, and that a log that cannot be written never
 * raises an exception, whether through the free function or the window's method.
 */
#include <regex>

#include "app/app_log.hpp"
#include "profile/data_files.hpp"
#include "window_fixture.hpp"

namespace orvelvpn::test {
namespace {

TEST_F(WindowTest, LogEntriesLoseTrailingBlanksAndKeepInnerLines) {
  app::add_log("Конфигурация импортирована.  \t\r\n\n");
  app::add_log("Traceback:\n  step one\r\n  step two\nValueError: плохо\n");
  // An empty entry still gets its own line: the stamp, its trailing space and CRLF.
  app::add_log("");
  const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )";
  const std::regex expected(stamp + "Конфигурация импортирована\\.\r\n" +                                //
                            stamp + "Traceback:\r\n  step one\r\n  step two\r\nValueError: плохо\r\n" +  //
                            stamp + "\r\n");
  // regex_match must cover the whole log, so a stray extra entry or a bare LF fails too.
  EXPECT_TRUE(std::regex_match(log_text(), expected)) << log_text();
}

TEST_F(WindowTest, UnwritableLogsDirectoryIsNoError) {
  auto& w = start();
  // A regular file where the logs directory belongs: no one, root included, can write there.
  std::filesystem::remove_all(profile::LOG_DIR());
  write_file(profile::LOG_DIR(), "");
  EXPECT_NO_THROW(app::add_log("lost"));
  EXPECT_NO_THROW(w.add_log("lost too"));
  // Still empty: neither call wrote into the blocking file or replaced it.
  EXPECT_EQ(read_file(profile::LOG_DIR()), "");
}

}  // namespace
}  // namespace orvelvpn::test
