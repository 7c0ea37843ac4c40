/*
 * Tests for the functions that keep a VPN profile and the user's settings on disk: where the files
 * live, the exact bytes written, and what loading makes of damaged, older or missing input. Tests
 * point the storage at a fresh temporary home through a TempProfile, seed files by hand or through
 * the save functions, then compare both the loaded value and what is left on disk. The two loaders
 * fail differently: settings fall back to defaults, while a profile becomes an empty optional. The
 * instance-claimed flag and the umask outlive a single test, so the tests that change them put
 * them back before they end.
 */
#include "profile/data_files.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "common/error.hpp"
#include "print.hpp"
#include "support/deep_json.hpp"
#include "support/temp_dir.hpp"

namespace orvelvpn::profile {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// What load_settings gives for "server" when the stored value is missing, empty, falsy or the
// older "auto".
const std::string AUTO = "Авто · рекомендуется";

// Must stay in step with the fixture data_files/profile.json, which is compared byte for byte with
// the saved form. The quotes, backslash, tab and Cyrillic text in the first name exercise escaping
// and UTF-8 output.
StoredProfile sample_profile() {
  StoredProfile s;
  s.local_id = "1a2b3c4d";
  s.source = "vless://11111111-****-****-****-************@de.example:443?type=ws#Франкфурт";
  s.cabinet_url = "https://cabinet.example/u/abc";
  s.expires_at = "2027-03-01 12:00";
  // The values are positional, so swapping two string members of the tunnel struct would shift
  // them without a compile error. The WebSocket tunnel comes first because loading sorts it ahead
  // of REALITY; in the other order a save and load would not compare equal.
  s.profiles = {
      {"Франкфурт \"1\" \\ быстрый\t", "11111111-2222-3333-4444-555555555555", "de.example", 443, "tls", "ws",
       "de.example", "", "", "/ws?ed=2048", "cdn.example", ""},
      {"REALITY", "u2", "2001:db8::1", 8443, "reality", "tcp", "www.example", "pUbKeY", "ab12", "/",
       "2001:db8::1", ""},
  };
  return s;
}

// Members are inserted in the order the program writes them. The tests that compare dump() output
// depend on that order.
Json settings(bool auto_connect, bool prompted, const std::string& server) {
  Json s = Json::object();
  s["auto_connect"] = auto_connect;
  s["telegram_proxy_prompted"] = prompted;
  s["server"] = server;
  return s;
}

// One tunnel object for hand-made profile files.
std::string tunnel(const std::string& name, const std::string& security, const std::string& transport,
                   const std::string& extra = "") {
  // The text is joined without any escaping, which lets a case put invalid UTF-8 into a name. As
  // extra lands straight after the closing quote of the transport, it has to begin with a comma.
  // For example, tunnel("a", "tls", "ws") has uuid "u-a" and port 443.
  return R"({"name": ")" + name + R"(", "uuid": "u-)" + name +
         R"(", "server": "h", "port": 443, "security": ")" + security + R"(", "transport": ")" + transport +
         "\"" + extra + "}";
}
// A "reality" tunnel without these members counts as unsupported and is dropped on load.
const std::string REALITY_KEYS = R"(, "public_key": "K", "short_id": "S")";

TEST(DataFiles, LocationsFollowUserProfile) {
  test::TempProfile home;
  const fs::path roaming = home.path() / "AppData" / "Roaming";
  EXPECT_EQ(APP_DIR(), roaming / "OrvelVPN");
  EXPECT_EQ(OLD_APP_DIR(), roaming / "NeritVPN");
  EXPECT_EQ(LOG_DIR(), roaming / "OrvelVPN" / "logs");
  EXPECT_EQ(SETTINGS_PATH(), roaming / "OrvelVPN" / "settings.json");
  EXPECT_EQ(PROFILE_PATH(), roaming / "OrvelVPN" / "profile.json");
  EXPECT_EQ(SING_BOX_CONFIG_PATH(), roaming / "OrvelVPN" / "sing-box.json");
  // The first home is still alive here, so this fails if the paths are computed once and cached
  // instead of on each call.
  test::TempProfile other;
  EXPECT_EQ(APP_DIR(), other.path() / "AppData" / "Roaming" / "OrvelVPN");
}

TEST(DataFiles, WrittenFilesAreByteExactAndReadBack) {
  test::TempProfile home;
  save_profile(sample_profile());
  // Compares raw bytes, so a change in line endings, indentation, escaping or member order fails
  // here even though the file would still load.
  EXPECT_EQ(read_file(PROFILE_PATH()), read_file(test::fixture_path("data_files/profile.json")));
  EXPECT_EQ(load_profile(), sample_profile());
  EXPECT_TRUE(fs::is_directory(LOG_DIR()));

  // No settings file exists yet, so this writes the defaults, and the fixture holds exactly those.
  save_settings(load_settings());
  EXPECT_EQ(read_file(SETTINGS_PATH()), read_file(test::fixture_path("data_files/settings.json")));
}

TEST(DataFiles, FormerDirectoryIsCopiedOnceAndNeverAgain) {
  test::TempProfile home;
  write_file(OLD_APP_DIR() / "profile.json", read_file(test::fixture_path("data_files/profile.json")));
  write_file(OLD_APP_DIR() / "settings.json", R"({"auto_connect": true, "server": "de1"})");
  write_file(OLD_APP_DIR() / "logs" / "old.log", "line\r\n");

  // This first call has to trigger the copy by itself, since neither ensure_dirs nor a save has
  // run. It also shows the older value "de1" being turned into the displayed country name.
  EXPECT_EQ(load_settings(), settings(true, false, "Германия"));
  EXPECT_EQ(read_file(APP_DIR() / "logs" / "old.log"), "line\r\n");
  EXPECT_EQ(load_profile(), sample_profile());
  EXPECT_TRUE(fs::exists(OLD_APP_DIR() / "profile.json"));  // the former directory stays

  // Once the data directory exists the former one is not looked at again, even when the
  // data directory has lost files since.
  fs::remove(APP_DIR() / "settings.json");
  write_file(OLD_APP_DIR() / "new.txt", "x");
  ensure_dirs();
  EXPECT_FALSE(fs::exists(APP_DIR() / "settings.json"));
  EXPECT_FALSE(fs::exists(APP_DIR() / "new.txt"));
}

TEST(DataFiles, ExistingDataDirectoryIsNotMergedWithFormerOne) {
  test::TempProfile home;
  write_file(OLD_APP_DIR() / "settings.json", R"({"server": "fi1"})");
  // An empty data directory is enough to rule out the copy; what counts is that it exists, not
  // what it holds.
  fs::create_directories(APP_DIR());
  ensure_dirs();
  EXPECT_FALSE(fs::exists(SETTINGS_PATH()));
  EXPECT_TRUE(fs::is_directory(LOG_DIR()));
  EXPECT_EQ(load_settings(), settings(false, false, AUTO));
}

TEST(DataFiles, DirectoryFailuresReachTheCaller) {
  test::TempProfile home;
  // A regular file in place of a parent directory makes creating anything beneath it fail.
  write_file(home.path() / "AppData", "a file where a directory belongs");
  EXPECT_THROW(ensure_dirs(), Error);
  EXPECT_THROW(save_profile(sample_profile()), Error);
  EXPECT_THROW(save_settings(settings(false, false, AUTO)), Error);
  // Loading settings prepares the directories first, so it throws here, although a damaged
  // settings file merely gives defaults.
  EXPECT_THROW(load_settings(), Error);
}

TEST(DataFiles, LeftoverTemporariesGoOnceTheInstanceIsClaimed) {
  test::TempProfile home;
  ensure_dirs();
  // Names that qualify for removal: one of the three state files, then ".tmp-" and digits,
  // directly in the data directory.
  const std::vector<std::string> leftovers = {"profile.json.tmp-1", "settings.json.tmp-999999999",
                                              "sing-box.json.tmp-42"};
  // Each name misses the pattern in one way: no suffix, a foreign base name, a suffix that is not
  // a number, text after the number, or a place in the logs directory.
  const std::vector<std::string> others = {"profile.json",
                                           "notes.json.tmp-1",
                                           "profile.json.tmp-x",
                                           "profile.json.tmp-1.part",
                                           "logs/sing-box.log.tmp-3",
                                           "logs/profile.json.tmp-4"};
  for (const auto& name : leftovers) write_file(APP_DIR() / name, "torn");
  for (const auto& name : others) write_file(APP_DIR() / name, "keep");
  fs::create_directories(APP_DIR() / "settings.json.tmp-7");  // not a file the writer makes

  // Another instance may be in the middle of a save until this one holds the port.
  set_instance_claimed(false);
  ensure_dirs();
  for (const auto& name : leftovers) EXPECT_TRUE(fs::exists(APP_DIR() / name)) << name;

  set_instance_claimed(true);
  ensure_dirs();
  for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(APP_DIR() / name)) << name;
  for (const auto& name : others) EXPECT_TRUE(fs::exists(APP_DIR() / name)) << name;
  EXPECT_TRUE(fs::is_directory(APP_DIR() / "settings.json.tmp-7"));

  // Once per claim: what appears later is a save of our own under way.
  write_file(APP_DIR() / "profile.json.tmp-2", "in flight");
  // Saving runs with the claim still held, yet the temporary of the other file must survive it.
  save_settings(settings(false, false, AUTO));
  EXPECT_TRUE(fs::exists(APP_DIR() / "profile.json.tmp-2"));
  // The flag belongs to the process, so leaving it set would affect later tests in the same run.
  set_instance_claimed(false);
}

#ifndef _WIN32
TEST(DataFiles, DirectoriesAndStateFilesAreTheUsersAlone) {
  // The mask keeps the set-id and sticky bits too, so the comparisons below demand exactly 0700
  // for directories and 0600 for files.
  const auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; };
  const mode_t old_mask = ::umask(0);  // the modes must come from the program, not the mask
  {
    test::TempProfile home;
    save_profile(sample_profile());
    save_settings(load_settings());
    EXPECT_EQ(mode(APP_DIR()), fs::perms::owner_all);
    EXPECT_EQ(mode(LOG_DIR()), fs::perms::owner_all);
    EXPECT_EQ(mode(PROFILE_PATH()), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(mode(SETTINGS_PATH()), fs::perms::owner_read | fs::perms::owner_write);
  }
  {
    test::TempProfile home;  // the copy of the former directory lands in a private one
    write_file(OLD_APP_DIR() / "settings.json", "{}");
    // Opened to everyone so that a copy which carried over the source's mode would be noticed.
    fs::permissions(OLD_APP_DIR(), fs::perms::all);
    ensure_dirs();
    EXPECT_EQ(mode(APP_DIR()), fs::perms::owner_all);
    EXPECT_TRUE(fs::exists(SETTINGS_PATH()));
  }
  ::umask(old_mask);
}
#endif

TEST(DataFiles, DamagedAndLegacySettings) {
  // Two kinds of outcome are covered. A document that cannot be parsed, is nested too deeply or is
  // not an object gives all defaults, even if it holds a usable member. Otherwise members are
  // judged one by one by truthiness: "no", "false", [0] and -1 count as true, while 0.0, {}, []
  // and null count as false. A truthy server is turned into text, so 5 becomes "5" but 0 becomes
  // the automatic choice.
  const struct {
    const char* what;
    std::string content;
    Json expected;
  } cases[] = {
      {"empty file", "", settings(false, false, AUTO)},
      {"not JSON", R"({"auto_connect": tru)", settings(false, false, AUTO)},
      {"byte-order mark", "\xEF\xBB\xBF{\"auto_connect\": true}", settings(false, false, AUTO)},
      {"invalid UTF-8", "{\"server\": \"\xFF\"}", settings(false, false, AUTO)},
      {"array at the top", R"([{"auto_connect": true}])", settings(false, false, AUTO)},
      {"non-empty strings are true, others dropped, order fixed",
       R"({"extra": 1, "server": "Россия", "telegram_proxy_prompted": "false", "auto_connect": "no"})",
       settings(true, true, "Россия")},
      {"falsy values", R"({"auto_connect": 0.0, "telegram_proxy_prompted": {}, "server": []})",
       settings(false, false, AUTO)},
      {"truthy values", R"({"auto_connect": [0], "telegram_proxy_prompted": -1, "server": ""})",
       settings(true, true, AUTO)},
      {"auto", R"({"server": "auto"})", settings(false, false, AUTO)},
      {"de1", R"({"server": "de1"})", settings(false, false, "Германия")},
      {"fi1", R"({"server": "fi1"})", settings(false, false, "Финляндия")},
      {"unknown older value kept", R"({"server": "nl1"})", settings(false, false, "nl1")},
      {"number turned into text", R"({"server": 5, "auto_connect": null})", settings(false, false, "5")},
      {"nested deeper than 64 levels",
       R"({"auto_connect": true, "server": )" + test::nested_json(65, R"("Россия")") + "}",
       settings(false, false, AUTO)},
      {"zero and false are no value", R"({"server": 0, "auto_connect": false, "telegram_proxy_prompted": 0})",
       settings(false, false, AUTO)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempProfile home;
    write_file(SETTINGS_PATH(), c.content);
    const Json loaded = load_settings();
    EXPECT_EQ(loaded.dump(), c.expected.dump());  // dump compares key order as well
    // Loading must not rewrite the file: corrected or translated values exist only in memory until
    // a save.
    EXPECT_EQ(read_file(SETTINGS_PATH()), c.content);
  }
  test::TempProfile home;
  EXPECT_EQ(load_settings().dump(), settings(false, false, AUTO).dump());  // no file
  // A directory at the file's path makes reading fail without being a missing file; the result is
  // still the defaults, not an Error.
  fs::create_directories(SETTINGS_PATH());
  EXPECT_EQ(load_settings().dump(), settings(false, false, AUTO).dump());  // unreadable
}

TEST(DataFiles, SaveSettingsDropsMembersLoadDidNotKeep) {
  test::TempProfile home;
  write_file(SETTINGS_PATH(), R"({"server": "de1", "extra": true, "auto_connect": true})");
  save_settings(load_settings());
  // The older server value is stored in its translated form, and the member absent from the input
  // is written out as false. Lines end in CRLF, and there is no newline after the closing brace.
  EXPECT_EQ(read_file(SETTINGS_PATH()),
            "{\r\n  \"auto_connect\": true,\r\n  \"telegram_proxy_prompted\": false,\r\n  \"server\": "
            "\"Германия\"\r\n}");
}

TEST(DataFiles, EveryProfileDefectIsNoProfileAndTheFileStays) {
  // A tunnel that loads, so cases containing it fail because of the defect around it and not for
  // want of a usable server.
  const std::string wss = tunnel("a", "tls", "ws");
  // Wraps ready-made tunnel text without checking it. The "not JSON" case cuts ten characters off
  // the result, so its text starts at the closing quote of the "local_id" key.
  const auto doc = [](const std::string& tunnels) {
    return R"({"local_id": "deadbeef", "source": "s", "profiles": [)" + tunnels + "]}";
  };
  // A malformed tunnel voids the whole profile, even beside a good one, as in "element not an
  // object". A well-formed but unsupported tunnel is merely skipped, and is a defect only when
  // none is left.
  const struct {
    const char* what;
    std::string content;
  } cases[] = {
      {"empty file", ""},
      {"not JSON", doc(wss).substr(10)},
      {"byte-order mark", "\xEF\xBB\xBF" + doc(wss)},
      {"invalid UTF-8", doc(tunnel("\xC3(", "tls", "ws"))},
      {"array at the top", "[" + doc(wss) + "]"},
      {"no profiles", R"({"local_id": "deadbeef"})"},
      {"profiles not a list", R"({"local_id": "deadbeef", "profiles": {"a": 1}})"},
      {"empty list", doc("")},
      {"element not an object", doc(wss + ", 5")},
      {"misspelt key", doc(tunnel("a", "tls", "ws", R"(, "ws_hots": "x")"))},
      {"missing transport is no empty default",
       doc(R"({"name": "a", "uuid": "u", "server": "h", "port": 1, "security": "reality")" + REALITY_KEYS +
           "}")},
      {"port as text", doc(R"({"name": "a", "uuid": "u", "server": "h", "port": "443", "security": "tls",)"
                           R"( "transport": "ws"})")},
      {"port beyond an integer",
       doc(R"({"name": "a", "uuid": "u", "server": "h", "port": 1e99, "security": "tls", "transport": "ws"})")},
      {"name as number", doc(R"({"name": 1, "uuid": "u", "server": "h", "port": 1, "security": "tls",)"
                             R"( "transport": "ws"})")},
      {"all tunnels unsupported", doc(tunnel("a", "none", "tcp") + ", " + tunnel("b", "reality", "tcp"))},
      {"a flow other than vision",
       doc(tunnel("r", "reality", "tcp", REALITY_KEYS + R"(, "flow": "xtls-rprx-direct")"))},
      {"flow as number", doc(tunnel("r", "reality", "tcp", REALITY_KEYS + R"(, "flow": 1)"))},
      {"local_id missing", R"({"source": "s", "profiles": [)" + wss + "]}"},
      {"nested deeper than 64 levels", R"({"local_id": "deadbeef", "source": )" + test::nested_json(100'000) +
                                           R"(, "profiles": [)" + wss + "]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempProfile home;
    write_file(PROFILE_PATH(), c.content);
    EXPECT_EQ(load_profile(), std::nullopt);
    EXPECT_EQ(read_file(PROFILE_PATH()), c.content);
  }
  test::TempProfile home;
  EXPECT_EQ(load_profile(), std::nullopt);
  EXPECT_FALSE(fs::exists(APP_DIR()));  // loading makes no directory
  fs::create_directories(PROFILE_PATH());
  EXPECT_EQ(load_profile(), std::nullopt);

  try {
    // Called directly because load_profile turns every failure into an empty optional and would
    // hide the message. TLS over plain TCP is well formed but unsupported, which leaves no
    // tunnels.
    profile_from_json(Json::parse(doc(tunnel("a", "tls", "tcp"))));
    ADD_FAILURE() << "loaded";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Сохранённый профиль не содержит совместимых серверов");
  }
}

// The flow is written only when a tunnel has one, as the last member, and read back.
TEST(DataFiles, FlowIsStoredOnlyWhenSet) {
  test::TempProfile home;
  StoredProfile vision = sample_profile();
  vision.profiles[1].flow = "xtls-rprx-vision";
  save_profile(vision);
  std::string expected = read_file(test::fixture_path("data_files/profile.json"));
  // The key is part of the search text because the same address is also this tunnel's server
  // value.
  const std::string reality_host = "\"ws_host\": \"2001:db8::1\"";
  // Without this check a failed search would go unnoticed: npos plus the 24 characters of the
  // search text wraps round to 23, and the insertion would land near the start of the file.
  ASSERT_NE(expected.find(reality_host), std::string::npos);
  expected.insert(expected.find(reality_host) + reality_host.size(),
                  ",\r\n      \"flow\": \"xtls-rprx-vision\"");
  EXPECT_EQ(read_file(PROFILE_PATH()), expected);
  EXPECT_EQ(load_profile(), vision);
}

TEST(DataFiles, LoadSortsByPriorityAndKeepsStoredId) {
  test::TempProfile home;
  // The tunnels are stored as r1, w1, n, r2, w2. Loading drops n, whose security is "none", and
  // puts WebSocket before REALITY while keeping the stored order within each group: w1, w2, r1,
  // r2. An empty transport, as in r1, is accepted, whereas a missing one is a defect. The
  // top-level members mix numbers, null and zero to show how they become text.
  write_file(PROFILE_PATH(), R"({"profiles": [)" + tunnel("r1", "reality", "", REALITY_KEYS) + ", " +
                                 tunnel("w1", "tls", "ws") + ", " + tunnel("n", "none", "tcp") + ", " +
                                 tunnel("r2", "reality", "tcp", REALITY_KEYS) + ", " +
                                 tunnel("w2", "tls", "ws") +
                                 R"(], "local_id": 12345678, "source": null, "cabinet_url": 0,)"
                                 R"( "public_code": 42, "expires_at": "2027-01-01"})");
  const auto loaded = load_profile();
  ASSERT_TRUE(loaded);
  std::vector<std::string> names;
  for (const auto& p : loaded->profiles) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"w1", "w2", "r1", "r2"}));
  // Index 2 is r1 after sorting, so its keys have moved along with it.
  EXPECT_EQ(loaded->profiles[2].public_key, "K");
  EXPECT_EQ(loaded->profiles[0].sni, "");  // absent optional fields are empty
  EXPECT_EQ(loaded->local_id, "12345678");
  EXPECT_EQ(loaded->source, "");
  EXPECT_EQ(loaded->cabinet_url, "");
  EXPECT_EQ(loaded->public_code, "42");
  EXPECT_EQ(loaded->expires_at, "2027-01-01");
}

// The sing-box configuration goes too: it holds the tunnels' credentials.
TEST(DataFiles, ResetRemovesTheProfileAndTheTunnelConfigurationOnly) {
  test::TempProfile home;
  // Resetting with nothing stored must neither throw nor create the data directory.
  reset_profile();  // nothing there yet
  EXPECT_FALSE(fs::exists(APP_DIR()));
  save_profile(sample_profile());
  // Settings are saved as well so that the test can show they outlive the reset.
  save_settings(settings(true, false, "Россия"));
  test::write_file(SING_BOX_CONFIG_PATH(), "{}");
  reset_profile();
  EXPECT_FALSE(fs::exists(PROFILE_PATH()));
  EXPECT_FALSE(fs::exists(SING_BOX_CONFIG_PATH()));
  EXPECT_TRUE(fs::exists(SETTINGS_PATH()));
  EXPECT_EQ(load_profile(), std::nullopt);
}

}  // namespace
}  // namespace orvelvpn::profile
