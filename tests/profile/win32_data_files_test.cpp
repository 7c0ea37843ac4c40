// The data directory below a Windows user profile: backslashes, blanks and Cyrillic in the
// path, and the files written there byte for byte as on every other system.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/paths.hpp"
#include "profile/data_files.hpp"
#include "support/temp_dir.hpp"

namespace orvelvpn::profile {
namespace {

TEST(Win32DataFiles, DataDirectoryBelowABackslashedUnicodeProfile) {
  test::TempDir dir;
  const std::string profile = platform::path_to_utf8(dir.path()) + "\\Иван Петров";
  ASSERT_NE(profile.find('\\'), std::string::npos);
  test::ScopedEnv env("USERPROFILE", profile);
  EXPECT_EQ(platform::path_to_utf8(APP_DIR()), profile + "\\AppData\\Roaming\\OrvelVPN");
  EXPECT_EQ(platform::path_to_utf8(SETTINGS_PATH()), profile + "\\AppData\\Roaming\\OrvelVPN\\settings.json");
  EXPECT_EQ(platform::path_to_utf8(LOG_DIR()), profile + "\\AppData\\Roaming\\OrvelVPN\\logs");

  ensure_dirs();
  EXPECT_TRUE(std::filesystem::is_directory(
      platform::path_from_utf8(profile + "\\AppData\\Roaming\\OrvelVPN\\logs")));
  save_settings(load_settings());
  EXPECT_EQ(
      test::read_file(platform::path_from_utf8(profile + "\\AppData\\Roaming\\OrvelVPN\\settings.json")),
      test::read_file(test::fixture_path("data_files/settings.json")));
}

}  // namespace
}  // namespace orvelvpn::profile
