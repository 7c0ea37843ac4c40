// The shared profile slot and the refresh before connecting, against the local demo service.
#include "app/profile_slot.hpp"

#include <gtest/gtest.h>

#include "common/error.hpp"
#include "demo_service.hpp"
#include "profile/data_files.hpp"
#include "secure_demo.hpp"
#include "support/local_server.hpp"
#include "support/temp_dir.hpp"

namespace orvelvpn::app {
namespace {

namespace fs = std::filesystem;

// A stored access with exactly one tunnel, so a refreshed list from the demo service can be told
// from it by its size. The two optional arguments are the candidates a refresh may look up.
profile::StoredProfile stored(const std::string& local_id, const std::string& public_code = "",
                              const std::string& cabinet_url = "") {
  profile::StoredProfile p;
  p.local_id = local_id;
  p.source = "vless://";
  p.public_code = public_code;
  p.cabinet_url = cabinet_url;
  profile::VlessProfile t;
  t.name = "Germany 1";
  t.uuid = "11111111-2222-3333-4444-555555555555";
  t.server = "de1.tunnel.example";
  t.port = 443;
  t.security = "tls";
  t.transport = "ws";
  p.profiles = {t};
  return p;
}

class RefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::start_over_https(service);
    test::use_resolver_of(service, access);
    access.timeout = std::chrono::seconds(5);
  }

  // Runs the refresh on the calling thread and records each log line. on_log runs inside the log
  // callback, which lets a test change the slot while the refresh is still under way.
  std::shared_ptr<const profile::StoredProfile> refresh() {
    return detail::_refresh_profile_before_connect(slot, access, [this](const std::string& line) {
      lines.push_back(line);
      if (on_log) on_log();
    });
  }

  test::TempProfile home;
  demo::DemoService service;
  profile::AccessOptions access;
  ProfileSlot slot;
  std::vector<std::string> lines;
  std::function<void()> on_log;
};

const std::string FAILED = "Обновление профиля перед подключением не удалось: Доступ не найден";

TEST_F(RefreshTest, CandidatesAreTriedInOrderAndAFailureIsOnlyLogged) {
  struct Case {
    const char* public_code;
    const char* cabinet_url;
    bool refreshed;
    std::vector<std::string> failures;  // before the success line, when refreshed
    // Lookups the service should see. Blank candidates cost none; an unknown code followed by a
    // padded good one costs 2, as the padding is trimmed; a good first code costs 1, as the second
    // is then not asked.
    int resolves;
  } cases[] = {
      {"", " \t ", false, {}, 0},
      {"KW-NOPE-NOPE", " KW-DEMO-ACTV ", true, {FAILED}, 2},
      {"KW-DEMO-ACTV", "KW-NOPE-NOPE", true, {}, 1},
      {"KW-NOPE-NOPE", "", false, {FAILED}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.public_code) + " | " + c.cabinet_url);
    lines.clear();
    // The service counts over the whole test, so each case compares against its own start.
    const int resolves_before = service.resolve_count();
    auto old =
        std::make_shared<const profile::StoredProfile>(stored("0badcafe", c.public_code, c.cabinet_url));
    slot.install(old);
    // An earlier case may have saved a refreshed profile. Removing the file makes the checks on
    // disk below speak for this case alone.
    profile::reset_profile();

    const auto used = refresh();
    EXPECT_EQ(service.resolve_count() - resolves_before, c.resolves);
    // Pointers are compared here: the caller must get the very object the slot now holds, not an
    // equal copy.
    EXPECT_EQ(slot.get(), used);
    auto expected = c.failures;
    if (c.refreshed) {
      EXPECT_NE(used, old);
      EXPECT_GT(used->profiles.size(), 1u);
      expected.push_back("Профиль обновлён перед подключением: " + std::to_string(used->profiles.size()) +
                         " серверов.");
      ASSERT_TRUE(profile::load_profile());
      EXPECT_EQ(profile::load_profile()->local_id, used->local_id);
    } else {
      // With no candidate left, the stored profile itself comes back, so connecting can go on with
      // the old tunnels, and nothing is written to disk.
      EXPECT_EQ(used, old);
      EXPECT_FALSE(fs::exists(profile::PROFILE_PATH()));
    }
    EXPECT_EQ(lines, expected);
  }
}

// A stored cabinet link is the service's word: as a subscription it is downloaded over
// https only. Over plain HTTP the refresh fails without a request and the stored tunnels stay.
TEST_F(RefreshTest, AStoredCabinetLinkIsASubscriptionOnlyOverHttps) {
  const std::string link =
      "vless://22222222-0000-0000-0000-000000000000@fi.example:443?security=tls&type=ws#Fresh";
  for (const auto scheme : {test::LocalServer::Scheme::Http, test::LocalServer::Scheme::Https}) {
    const bool secure = scheme == test::LocalServer::Scheme::Https;
    SCOPED_TRACE(secure ? "https" : "http");
    test::LocalServer feed(scheme);
    feed.on("/feed", test::LocalServer::text(200, link));
    const std::string url = secure ? feed.localhost_url("/feed") : feed.url("/feed");
    lines.clear();
    // The public code is empty, so the link is the only candidate and no other lookup can hide its
    // outcome.
    auto old = std::make_shared<const profile::StoredProfile>(stored("0badcafe", "", url));
    slot.install(old);
    const auto used = refresh();
    if (secure) {
      EXPECT_EQ(used->profiles.at(0).name, "Fresh");
      EXPECT_EQ(feed.request_count(), 1u);
      EXPECT_EQ(lines, std::vector<std::string>{"Профиль обновлён перед подключением: 1 серверов."});
    } else {
      EXPECT_EQ(used, old);
      EXPECT_EQ(feed.request_count(), 0u);
      // The message names the server without the path: cutting the last character of the root
      // address drops its slash, and /feed does not appear.
      EXPECT_EQ(lines, std::vector<std::string>{
                           "Обновление профиля перед подключением не удалось: Не удалось обратиться к "
                           "серверу доступа: подписка принимается только по HTTPS: " +
                           feed.url("/").substr(0, feed.url("/").size() - 1)});
    }
  }
}

TEST_F(RefreshTest, WithoutAccessOrAfterAResetDuringTheRefreshItFails) {
  // Nothing is installed in the slot yet. The inner catch checks the text and rethrows, because
  // EXPECT_THROW itself checks only the type.
  EXPECT_THROW(
      {
        try {
          refresh();
        } catch (const Error& e) {
          EXPECT_STREQ(e.what(), "Нет сохранённого доступа");
          throw;
        }
      },
      Error);

  // The user resets while the first candidate fails; the second then succeeds too late.
  slot.install(
      std::make_shared<const profile::StoredProfile>(stored("0badcafe", "KW-NOPE-NOPE", "KW-DEMO-ACTV")));
  // Fires on the first candidate's failure line, before the second is tried. File and slot are
  // cleared under one hold of the profile lock, so no other holder of it sees only one of them
  // gone.
  on_log = [this] {
    std::lock_guard lock(profile::profile_lock());
    profile::reset_profile();
    slot.install(nullptr);
  };
  // The second code is good, yet its result must be thrown away: returning it would connect with
  // an access the user has just removed, and saving it would bring the file back.
  EXPECT_THROW(refresh(), Error);
  EXPECT_FALSE(slot.get());
  EXPECT_FALSE(fs::exists(profile::PROFILE_PATH()));
  EXPECT_EQ(lines, std::vector<std::string>{FAILED});
}

// Each snapshot carries a generation, and a refreshed profile is accepted only if that generation
// is still current. This keeps a slow refresh from overwriting a newer import.
TEST(ProfileSlotTest, ARefreshTakenBeforeAnInstallIsDropped) {
  test::TempProfile home;
  ProfileSlot slot;
  auto refreshed = std::make_shared<const profile::StoredProfile>(stored("00000002"));
  slot.install(std::make_shared<const profile::StoredProfile>(stored("00000001")));
  const auto before = slot.snapshot();

  auto imported = std::make_shared<const profile::StoredProfile>(stored("00000003"));
  slot.install(imported);
  // The import after the snapshot moved the generation on, so the late result changes neither the
  // slot nor the disk.
  EXPECT_FALSE(slot.replace_refreshed(before.generation, refreshed));
  EXPECT_EQ(slot.get(), imported);
  EXPECT_FALSE(fs::exists(profile::PROFILE_PATH()));

  // With a fresh generation the same profile is taken, and this call also saves it, which install
  // alone did not do above.
  EXPECT_TRUE(slot.replace_refreshed(slot.snapshot().generation, refreshed));
  EXPECT_EQ(slot.get(), refreshed);
  EXPECT_EQ(profile::load_profile()->local_id, "00000002");
}

}  // namespace
}  // namespace orvelvpn::app
