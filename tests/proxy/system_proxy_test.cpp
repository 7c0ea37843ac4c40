/*
 * Drives the reading, writing, restoring and clearing of the Windows proxy settings against an
 * in-memory store instead of the registry. The fixture gives a test its own temporary profile,
 * where the saved-proxy file goes, and installs its store; table tests install a fresh store for
 * each row, so rows do not see each other's values. A restore writes the state from the saved file
 * and uses the file up. Clearing depends on the ports named in the server text and on whether
 * something listens there. Results are judged by the stored values and the notifications sent.
 */
#include "proxy/system_proxy.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "platform/memory_internet_settings.hpp"
#include "platform/socket.hpp"
#include "proxy/system_proxy_internal.hpp"
#include "support/deep_json.hpp"
#include "support/temp_dir.hpp"

namespace orvelvpn::proxy {
namespace {

using platform::SettingsValue;
using Values = std::map<std::string, SettingsValue>;

// Compared as a whole list, so a successful write must notify exactly once with these two, 39
// before 37.
const std::vector<std::uint32_t> NOTIFIED{39, 37};

// A port on which nothing listens: one the system just handed out and took back.
int dead_port() {
  platform::TcpListener listener(0, 1);
  return listener.port();
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, or the loop would not end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

// Members are built top down and destroyed bottom up: installed refers to store, so it has to come
// after it and is gone before the store is.
class SystemProxy : public ::testing::Test {
 protected:
  test::TempProfile profile;
  platform::MemoryInternetSettings store;
  platform::ScopedInternetSettings installed{store};

  void write_saved(const std::string& bytes) {
    std::filesystem::create_directories(PREVIOUS_PROXY_PATH().parent_path());
    test::write_file(PREVIOUS_PROXY_PATH(), bytes);
  }
};

TEST_F(SystemProxy, PreviousProxyPathFollowsTheProfile) {
  EXPECT_EQ(PREVIOUS_PROXY_PATH(),
            profile.path() / "AppData" / "Roaming" / "OrvelVPN" / "previous_proxy.json");
}

// Missing values read as 0 or empty text. Types convert both ways: " 7 " loses its blanks and
// gives 7, the number 5 gives "5". The expandable string keeps %TEMP% as written.
TEST_F(SystemProxy, ReadGivesDefaultsAndConvertsTypes) {
  EXPECT_EQ(read_proxy_state(), ProxyState(0, "", "", "", 0));

  store.put("ProxyEnable", SettingsValue::of_string(" 7 "));
  store.put("ProxyServer", SettingsValue::of_number(5));
  store.put("ProxyOverride", SettingsValue::of_string("<local>"));
  store.put("AutoConfigURL", SettingsValue::of_expandable("%TEMP%\\p.pac"));
  store.put("AutoDetect", SettingsValue::of_expandable("-1"));
  EXPECT_EQ(read_proxy_state(), ProxyState(7, "5", "<local>", "%TEMP%\\p.pac", -1));
}

// A missing value has a default, but a present one that is no whole number is an error, even the
// empty string. The bad value is erased before the key is removed, so that the last throw can only
// come from the missing key.
TEST_F(SystemProxy, ReadFailures) {
  store.put("AutoDetect", SettingsValue::of_string("1.5"));
  EXPECT_THROW(read_proxy_state(), Error);
  store.put("AutoDetect", SettingsValue::of_string(""));
  EXPECT_THROW(read_proxy_state(), Error);
  store.erase("AutoDetect");
  store.set_key_exists(false);
  EXPECT_THROW(read_proxy_state(), Error);
}

// 4294967295 is 2^32 - 1, the largest DWORD. Empty text is stored as an empty value, not left out.
// The map sorts by name, so this says nothing of the order of the writes.
TEST_F(SystemProxy, WriteSetsAllFiveTypedThenNotifies) {
  write_proxy_state(ProxyState(1, "127.0.0.1:8080", "<local>", "", 4294967295));
  EXPECT_EQ(store.values(), (Values{{"AutoConfigURL", SettingsValue::of_string("")},
                                    {"AutoDetect", SettingsValue::of_number(4294967295)},
                                    {"ProxyEnable", SettingsValue::of_number(1)},
                                    {"ProxyOverride", SettingsValue::of_string("<local>")},
                                    {"ProxyServer", SettingsValue::of_string("127.0.0.1:8080")}}));
  EXPECT_EQ(store.notifications(), NOTIFIED);
}

// The rows reveal the order of the writes: ProxyEnable and ProxyServer are the first two and
// AutoDetect is the last, since 4294967296, one too many for a DWORD, leaves the four others
// behind. Nothing is rolled back, and a partial write sends no notification. A fail_set of 0 makes
// no set fail.
TEST_F(SystemProxy, FailedWriteKeepsEarlierValuesAndDoesNotNotify) {
  struct Case {
    const char* name;
    ProxyState state;
    int fail_set;
    std::vector<std::string> written;
  };
  const Case cases[] = {
      {"negative enable", ProxyState(-1, "s", "o", "a", 0), 0, {}},
      {"auto detect above DWORD",
       ProxyState(1, "s", "o", "a", 4294967296),
       0,
       {"AutoConfigURL", "ProxyEnable", "ProxyOverride", "ProxyServer"}},
      {"third set fails", ProxyState(1, "s", "o", "a", 0), 3, {"ProxyEnable", "ProxyServer"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::MemoryInternetSettings fresh;
    platform::ScopedInternetSettings use(fresh);
    fresh.fail_set_number(c.fail_set);
    EXPECT_THROW(write_proxy_state(c.state), Error);
    std::vector<std::string> written;
    for (const auto& [name, value] : fresh.values()) written.push_back(name);
    EXPECT_EQ(written, c.written);
    EXPECT_TRUE(fresh.notifications().empty());
  }

  store.set_deny_setting(true);
  EXPECT_THROW(write_proxy_state(ProxyState(0, "", "", "", 0)), Error);
  EXPECT_TRUE(store.values().empty());
}

TEST_F(SystemProxy, RestoreWithoutSavedFileDoesNothing) {
  store.put("ProxyEnable", SettingsValue::of_number(1));
  EXPECT_FALSE(has_unrestored_proxy());
  EXPECT_FALSE(restore_previous_proxy());
  EXPECT_EQ(store.values(), (Values{{"ProxyEnable", SettingsValue::of_number(1)}}));
  EXPECT_TRUE(store.notifications().empty());
}

// The result is true only when a state was written, but the file is gone either way, so a bad one
// is not met again. Fractions are cut toward zero, 1.9 to 1 and -0.5 to 0, while "1.0" as text is
// refused. A missing key gives 0 or empty text; a null integer is an error.
TEST_F(SystemProxy, RestoreSavedFile) {
  struct Case {
    const char* name;
    std::string file;
    std::optional<ProxyState> written;  // nothing: the registry stays untouched
  };
  const Case cases[] = {
      {"empty object", "{}", ProxyState(0, "", "", "", 0)},
      {"all keys, others ignored",
       R"({"proxy_enable": 1, "proxy_server": "h:1", "proxy_override": "<local>",
           "auto_config_url": "http://pac/", "auto_detect": 0, "extra": [1]})",
       ProxyState(1, "h:1", "<local>", "http://pac/", 0)},
      {"fraction, boolean, decimal text, number as text",
       R"({"proxy_enable": 1.9, "auto_detect": true, "proxy_server": 8080})",
       ProxyState(1, "8080", "", "", 1)},
      {"decimal text with blanks, negative fraction", R"({"proxy_enable": " 7 ", "auto_detect": -0.5})",
       ProxyState(7, "", "", "", 0)},
      {"boolean false", R"({"proxy_enable": false})", ProxyState(0, "", "", "", 0)},
      {"invalid JSON", "{\"proxy_enable\": 1", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF{}", std::nullopt},
      {"not an object", "[]", std::nullopt},
      {"invalid UTF-8", "{\"proxy_server\": \"\xFF\"}", std::nullopt},
      {"integer text that is no integer", R"({"proxy_enable": "1.0"})", std::nullopt},
      {"null integer", R"({"auto_detect": null})", std::nullopt},
      {"array as text", R"({"proxy_server": ["a"]})", std::nullopt},
      // Deep enough to end the program at every start, before the file goes, were it read.
      {"nested deeper than 64 levels", R"({"proxy_enable": 1, "extra": )" + test::nested_json(65) + "}",
       std::nullopt},
      {"nested a million levels", R"({"proxy_server": )" + test::nested_json(1'000'000) + "}", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::MemoryInternetSettings fresh;
    platform::ScopedInternetSettings use(fresh);
    write_saved(c.file);
    EXPECT_TRUE(has_unrestored_proxy());
    EXPECT_EQ(restore_previous_proxy(), c.written.has_value());
    EXPECT_FALSE(has_unrestored_proxy());
    EXPECT_FALSE(std::filesystem::exists(PREVIOUS_PROXY_PATH()));
    if (c.written) {
      EXPECT_EQ(read_proxy_state(), *c.written);
      EXPECT_EQ(fresh.notifications(), NOTIFIED);
    } else {
      // A refused file must fail before the first write: not even the valid proxy_enable of the
      // nested row may arrive.
      EXPECT_TRUE(fresh.values().empty());
      EXPECT_TRUE(fresh.notifications().empty());
    }
  }
}

TEST_F(SystemProxy, RestoreFailuresGiveFalseAndConsumeTheFile) {
  // An out-of-range integer is found while writing: the values before it stay.
  write_saved(R"({"proxy_enable": 1, "proxy_server": "h:1", "auto_detect": 1e30})");
  EXPECT_FALSE(restore_previous_proxy());
  EXPECT_FALSE(has_unrestored_proxy());
  EXPECT_EQ(store.get("ProxyServer"), SettingsValue::of_string("h:1"));
  EXPECT_FALSE(store.get("AutoDetect").has_value());
  EXPECT_TRUE(store.notifications().empty());

  store.set_key_exists(false);
  write_saved("{}");
  EXPECT_FALSE(restore_previous_proxy());
  EXPECT_FALSE(has_unrestored_proxy());
}

// A folder with something in it stands where the file should be. It counts as saved, cannot be
// read as JSON and cannot be removed by a plain delete; only the last of these reaches the caller
// as an Error.
TEST_F(SystemProxy, RestorePassesOnOnlyAFailedDeletion) {
  std::filesystem::create_directories(PREVIOUS_PROXY_PATH() / "inside");
  EXPECT_TRUE(has_unrestored_proxy());
  EXPECT_THROW(restore_previous_proxy(), Error);
  EXPECT_TRUE(store.values().empty());
}

// A proxy is cleared only if it is switched on, its text names a managed port on the IPv4 loopback
// address or localhost, and the port probed has no listener. The host must not be the tail of a
// longer name, and the port must not run on into a further digit: with port 5000, the row that
// adds a 9 reads 50009.
TEST_F(SystemProxy, ClearDeadProxy) {
  struct Case {
    const char* name;
    std::int64_t enable;
    std::string server;  // {A} and {B} stand for the two managed ports, {C} for another one
    bool a_listens;
    bool b_listens;
    bool cleared;
  };
  // Where both ports are named, the order of the managed ports decides and not that of the text.
  // In the row with {B} first, {A} is probed and found dead, and the proxy is cleared although {B}
  // listens.
  const Case cases[] = {
      {"per-protocol entries, nothing listening", 1,
       "http=127.0.0.1:{A};https=127.0.0.1:{A};socks=127.0.0.1:{A}", false, false, true},
      {"per-protocol entries, proxy answers", 1, "http=127.0.0.1:{A};https=127.0.0.1:{A}", true, false,
       false},
      {"upper-case LOCALHOST with blanks", 1, "LOCALHOST : {B}", false, false, true},
      {"inside a longer text", 1, "http://127.0.0.1:{A}/;x", false, false, true},
      {"inside a longer text, proxy answers", 1, "http://127.0.0.1:{A}/;x", true, false, false},
      {"a further digit makes it another port", 1, "127.0.0.1:{A}9", false, false, false},
      {"another port first, then ours", 1, "127.0.0.1:{A}0;localhost:{A}", false, false, true},
      {"both named, only the second listening", 1, "127.0.0.1:{B};127.0.0.1:{A}", false, true, true},
      {"both named, the first listening", 1, "127.0.0.1:{A};127.0.0.1:{B}", true, false, false},
      {"proxy switched off", 0, "127.0.0.1:{A}", false, false, false},
      {"other loopback port", 1, "127.0.0.1:{C}", false, false, false},
      {"IPv6 loopback", 1, "[::1]:{A}", false, false, false},
      {"a tab is no blank", 1, "127.0.0.1:\t{A}", false, false, false},
      // The host's left edge: the start, or what no host name holds.
      {"a host that ends in localhost", 1, "proxy.corp-notlocalhost:{A}", false, false, false},
      {"a per-protocol host that ends in localhost", 1, "http=gw.devlocalhost:{A}", false, false, false},
      {"an address that ends in 127.0.0.1", 1, "10.127.0.0.1:{A}", false, false, false},
      {"after a blank", 1, "http=gw.example:3128 localhost:{A}", false, false, true},
      {"after a blank behind the equals sign", 1, "socks= 127.0.0.1:{A}", false, false, true},
      {"another host first, then ours", 1, "x127.0.0.1:{A};127.0.0.1:{A}", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Held for the whole row: the probe must still find the listener when the clearing runs.
    std::optional<platform::TcpListener> a, b;
    if (c.a_listens) a.emplace(0, 4);
    if (c.b_listens) b.emplace(0, 4);
    const std::array<int, 2> ports{a ? a->port() : dead_port(), b ? b->port() : dead_port()};
    // Must differ from both managed ports, or the {C} row would name one of them and be cleared.
    int other = dead_port();
    while (other == ports[0] || other == ports[1]) other = dead_port();
    std::string server = replace_all(c.server, "{A}", std::to_string(ports[0]));
    server = replace_all(server, "{B}", std::to_string(ports[1]));
    server = replace_all(server, "{C}", std::to_string(other));

    platform::MemoryInternetSettings fresh;
    platform::ScopedInternetSettings use(fresh);
    fresh.put("ProxyEnable", SettingsValue::of_number(std::uint64_t(c.enable)));
    fresh.put("ProxyServer", SettingsValue::of_string(server));
    fresh.put("ProxyOverride", SettingsValue::of_string("<local>"));
    fresh.put("AutoDetect", SettingsValue::of_number(1));
    // A clearing writes AutoConfigURL as an empty string, so with the value absent here even that
    // single write would show against this copy.
    const Values before = fresh.values();  // AutoConfigURL absent

    EXPECT_EQ(detail::_clear_dead_orvelvpn_proxy(ports), c.cleared);
    if (c.cleared) {
      EXPECT_EQ(fresh.values(), (Values{{"AutoConfigURL", SettingsValue::of_string("")},
                                        {"AutoDetect", SettingsValue::of_number(1)},
                                        {"ProxyEnable", SettingsValue::of_number(0)},
                                        {"ProxyOverride", SettingsValue::of_string("<local>")},
                                        {"ProxyServer", SettingsValue::of_string("")}}));
      EXPECT_EQ(fresh.notifications(), NOTIFIED);
    } else {
      EXPECT_EQ(fresh.values(), before);
      EXPECT_TRUE(fresh.notifications().empty());
    }
  }
}

// The text names 2081 first, yet 2080 is returned. 2082 is not a managed port, so a proxy of the
// user's own there is left alone.
TEST_F(SystemProxy, ManagedPortsAreProbedInTheirOwnOrder) {
  EXPECT_EQ(detail::_managed_proxy_port(ProxyState(1, "localhost:2081;127.0.0.1:2080", "", "", 0)), 2080);
  EXPECT_EQ(detail::_managed_proxy_port(ProxyState(1, "127.0.0.1:2081", "", "", 0)), 2081);
  EXPECT_FALSE(detail::_uses_orvelvpn_loopback_proxy(ProxyState(1, "127.0.0.1:2082", "", "", 0)));
}

// Failures are thrown and not returned as false, which would read as nothing to clear. First the
// read fails, because yes is no number; then the state reads well and names a dead managed port,
// and the write is refused.
TEST_F(SystemProxy, ClearDeadProxyFailuresPassOn) {
  store.put("ProxyEnable", SettingsValue::of_string("yes"));
  EXPECT_THROW(clear_dead_orvelvpn_proxy(), Error);

  const int port = dead_port();
  store.put("ProxyEnable", SettingsValue::of_number(1));
  store.put("ProxyServer", SettingsValue::of_string("127.0.0.1:" + std::to_string(port)));
  store.set_deny_setting(true);
  const std::array<int, 1> ports{port};
  EXPECT_THROW(detail::_clear_dead_orvelvpn_proxy(ports), Error);
}

}  // namespace
}  // namespace orvelvpn::proxy
