// Opening a page from the program, which runs elevated on a real PC: the desktop shell's
// own process starts the handler, and the program starts it itself only when the shell
// cannot be reached. A stand-in handler reports which program started it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "common/text.hpp"
#include "platform/paths.hpp"
#include "platform/system.hpp"
#include "platform/win32/shell_open.hpp"
#include "support/sing_box_standin.hpp"
#include "support/temp_dir.hpp"

namespace orvelvpn::platform {
namespace {

using namespace std::chrono_literals;

class Win32OpenUrl : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::copy_file(test::test_program_path("win32_parent_report"), handler_);
  }

  std::string handler() const { return path_to_utf8(handler_); }

  // The file name of the program that started the handler, lower case; "" when it has not
  // run within 10 s.
  std::string started_by() const {
    const auto report = handler_.string() + ".parent";
    for (int i = 0; i < 200 && !std::filesystem::exists(report); ++i) std::this_thread::sleep_for(50ms);
    return std::filesystem::exists(report) ? text::ascii_lower(test::read_file(report)) : "";
  }

  test::TempDir dir_;
  std::filesystem::path handler_ = dir_.path() / "handler.exe";
};

TEST_F(Win32OpenUrl, TheDesktopShellStartsTheHandler) {
  const UrlOpenResult result = open_url(handler());
  EXPECT_TRUE(result.opened);
  EXPECT_EQ(result.fallback, "");
  EXPECT_EQ(started_by(), "explorer.exe");
}

// The shell answers S_FALSE for it: a failure, and no second try of our own.
TEST_F(Win32OpenUrl, AMissingTargetFailsWithoutTheFallback) {
  const UrlOpenResult result = open_url(path_to_utf8(dir_.path() / "absent.exe"));
  EXPECT_FALSE(result.opened);
  EXPECT_EQ(result.fallback, "");
}

TEST_F(Win32OpenUrl, WithoutTheShellTheProgramStartsTheHandlerItselfAndSaysWhy) {
  const auto unavailable = [](const std::wstring&) {
    return win32::ShellRoute{REGDB_E_CLASSNOTREG, "CLSID_ShellWindows"};
  };
  const UrlOpenResult result = win32::open_url_via(handler(), unavailable);
  EXPECT_TRUE(result.opened);
  EXPECT_EQ(result.fallback, "CLSID_ShellWindows 0x80040154");
  EXPECT_EQ(started_by(), text::ascii_lower(path_to_utf8(executable_path().filename())));

  const UrlOpenResult missing = win32::open_url_via(path_to_utf8(dir_.path() / "absent.exe"), unavailable);
  EXPECT_FALSE(missing.opened);
  EXPECT_EQ(missing.fallback, "CLSID_ShellWindows 0x80040154");
}

}  // namespace
}  // namespace orvelvpn::platform
