#include "platform/internet_settings.hpp"

#include <gtest/gtest.h>

#include "common/error.hpp"
#include "common/json_file.hpp"
#include "support/temp_dir.hpp"

#ifndef _WIN32

namespace orvelvpn::platform {
namespace {

TEST(PosixInternetSettings, MissingFileIsAMissingKey) {
  test::TempProfile profile;
  auto& store = system_internet_settings();
  EXPECT_THROW(store.open_for_reading(), Error);
  EXPECT_THROW(store.open_for_setting(), Error);
  store.notify(INTERNET_OPTION_REFRESH);
  EXPECT_FALSE(std::filesystem::exists(internet_settings_file()));
}

TEST(PosixInternetSettings, TypedValuesRoundTripAndNotificationsAreCounted) {
  test::TempProfile profile;
  EXPECT_EQ(internet_settings_file(), profile.path() / ".orvelvpn-internet-settings.json");
  test::write_file(internet_settings_file(), R"({"values": {
    "Expand": {"type": "REG_EXPAND_SZ", "data": "%USERPROFILE%\\x"},
    "Wide": {"type": "REG_QWORD", "data": 8589934592},
    "Raw": {"type": "REG_BINARY", "data": "00ff"}}})");

  auto& store = system_internet_settings();
  auto writer = store.open_for_setting();
  writer->set_dword("ProxyEnable", 4294967295u);
  writer->set_string("ProxyServer", "127.0.0.1:2080;тест");
  store.notify(INTERNET_OPTION_SETTINGS_CHANGED);
  store.notify(INTERNET_OPTION_REFRESH);

  auto reader = store.open_for_reading();
  EXPECT_EQ(reader->query("ProxyEnable"), SettingsValue::of_number(4294967295u));
  EXPECT_EQ(reader->query("ProxyServer"), SettingsValue::of_string("127.0.0.1:2080;тест"));
  EXPECT_EQ(reader->query("Expand"), SettingsValue::of_expandable("%USERPROFILE%\\x"));
  EXPECT_EQ(reader->query("Wide"), SettingsValue::of_number(8589934592u));
  EXPECT_EQ(reader->query("Absent"), std::nullopt);
  EXPECT_THROW(reader->query("Raw"), Error);
  EXPECT_THROW(reader->set_dword("ProxyEnable", 0), Error);

  const Json doc = json_file::read(internet_settings_file());
  EXPECT_EQ(doc["notifications"], 2);
  EXPECT_EQ(doc["values"]["ProxyEnable"], (Json{{"type", "REG_DWORD"}, {"data", 4294967295u}}));
}

TEST(PosixInternetSettings, DamagedFileFailsReading) {
  test::TempProfile profile;
  test::write_file(internet_settings_file(), "{");
  EXPECT_THROW(system_internet_settings().open_for_reading(), Error);
}

}  // namespace
}  // namespace orvelvpn::platform

#endif
