// Opening a URL through xdg-open, played by a stand-in on PATH.
#include <gtest/gtest.h>

#include "platform/system.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace orvelvpn::test {
namespace {

// A stand-in xdg-open on PATH records the one argument it gets and answers with the exit
// code the test chose.
TEST(System, OpenUrlHandsTheUrlOverAsOneArgument) {
  TempDir dir;
  const auto record = dir.path() / "argv";
  for (int code : {0, 3}) {
    SCOPED_TRACE(code);
    write_program(dir.path() / "xdg-open", "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" + record.string() +
                                               "'\nexit " + std::to_string(code) + "\n");
    ScopedEnv path("PATH", dir.path().string());
    const std::string url = "https://orvelvpn.example/a/KW-AB12-CD34?x=1&y=$(true) 'q'";
    EXPECT_EQ(platform::open_url(url).opened, code == 0);
    EXPECT_EQ(read_file(record), "1|" + url);
  }
}

TEST(System, OpenUrlWithoutHandlerFails) {
  TempDir dir;
  ScopedEnv path("PATH", dir.path().string());
  EXPECT_FALSE(platform::open_url("https://orvelvpn.example/").opened);
}

}  // namespace
}  // namespace orvelvpn::test
