// The five-minute access check and the background refresh, against the demo access service.
#include <QApplication>
#include <chrono>
#include <set>

#include "demo_service.hpp"
#include "platform/memory_internet_settings.hpp"
#include "profile/access.hpp"
#include "profile/data_files.hpp"
#include "secure_demo.hpp"
#include "support/local_server.hpp"
#include "support/sing_box_standin.hpp"
#include "support/test_ca.hpp"
#include "window_fixture.hpp"

namespace orvelvpn::test {
namespace {

using namespace std::chrono_literals;

// Compared with error_label as a whole, so it has to match the window's text character for
// character.
const char* const EXPIRED_LINE = "Подписка истекла. Откройте личный кабинет и продлите доступ.";

// Puts a window in front of a demo access service, with a local HTTPS server for the health probes
// and a clock whose timers the tests fire by hand. A test may change access, but must do so before
// start_window, which copies it into the window's services.
class AccessCheckTest : public WindowTest {
 protected:
  void SetUp() override {
    start_over_https(service);
    use_resolver_of(service, access);
    access.timeout = 5s;
    for (const char* name : {"/h1", "/h2", "/h3"}) health.on(name, LocalServer::text(204, ""));
  }

  app::OrvelVPNApp& start_window() {
    app::AppServices s = services();
    s.access = access;
    install_sing_box_standin(base_dir.path());
    s.controller.settle_wait = 0ms;
    s.controller.early_exit_wait = 100ms;
    s.controller.tun_wait = 100ms;
    s.controller.terminate_wait = 2s;
    s.controller.default_health_urls = {health.url("/h1"), health.url("/h2"), health.url("/h3")};
    // Both lists point at the local probes, so no choice of country sends a probe elsewhere.
    s.controller.russia_health_urls = s.controller.default_health_urls;
    s.controller.health_timeout = 5s;
    // Each call makes another window. Tests that loop over cases delete theirs before the next
    // round.
    window = new app::OrvelVPNApp(nullptr, s);
    return *window;
  }

  // A stored access imported from the service, so its code and cabinet link are the service's.
  profile::StoredProfile import_and_store(const std::string& code) {
    auto imported = profile::import_input(code, access);
    profile::save_profile(imported);
    return imported;
  }

  // Fires the access check and waits until it has completed, which arms the next one.
  void run_access_check(int delay_ms) {
    // The five-minute timer exists only once a check has completed: none may be armed before the
    // first check at 6000 ms, exactly one before a later check at 300000 ms. Otherwise the wait
    // below could be met by a timer that was there already. A failed assertion leaves only this
    // helper, not the calling test.
    ASSERT_EQ(clock->armed(300000), delay_ms == 300000 ? 1 : 0);
    ASSERT_TRUE(clock->fire(delay_ms));
    // The answer comes in asynchronously, so the event loop has to keep turning until the next
    // timer appears, for 10 seconds at most.
    ASSERT_TRUE(QTest::qWaitFor([&] { return clock->armed(300000) == 1; }, 10000));
  }

  // Ticks first, so that the label shows the present state and not that of an earlier tick.
  std::string status_line() {
    WindowTestAccess::tick(*window);
    return child<QLabel>(*window, "status_line")->text().toStdString();
  }

  // Member order matters: store must outlive scoped_store, which refers to it, and the test CA's
  // trust is in place before the HTTPS servers below are constructed.
  platform::MemoryInternetSettings store;
  platform::ScopedInternetSettings scoped_store{store};
  ScopedEnv trust = TestCa::shared().trust();
  LocalServer health{LocalServer::Scheme::Https};
  demo::DemoService service;
  profile::AccessOptions access;
};

// Takes one window through the answers expired, expired, active, active and expired. The number of
// boxes tells the periods apart: 1 after the first expiry, still 1 after its repetition, 2 once an
// active answer has come between.
TEST_F(AccessCheckTest, ExpiryCutsTheTunnelAndWarnsOncePerPeriod) {
  import_and_store("KW-DEMO-ACTV");
  auto& w = start_window();
  w.controller()->start(*w.current_profile());
  ASSERT_TRUE(w.controller()->connected());
  // Taken before the check, so the exit code can still be read after the controller has cut the
  // tunnel.
  const auto process = w.controller()->process();

  service.set_status("KW-DEMO-ACTV", "expired");
  run_access_check(6000);
  EXPECT_FALSE(w.controller()->connected());
  EXPECT_TRUE(process->exit_code().has_value());
  EXPECT_EQ(status_line(), "● Статус: Доступ истёк");
  EXPECT_EQ(child<QPushButton>(w, "connect_button")->text().toStdString(), "Подключить");
  EXPECT_EQ(child<QLabel>(w, "error_label")->text().toStdString(), EXPIRED_LINE);
  ASSERT_EQ(dialogs->shown.size(), 1u);
  EXPECT_EQ(dialogs->shown[0].kind, app::DialogKind::warning);
  EXPECT_EQ(dialogs->shown[0].title, "Orvel VPN");
  EXPECT_EQ(dialogs->shown[0].parent, &w);  // over the window, though a background check raised it
  EXPECT_EQ(
      dialogs->shown[0].text,
      "Подписка истекла.\n\nОткройте личный кабинет и продлите доступ, чтобы подключение снова заработало.");

  // Five minutes on, the same answer: the same texts, no second box.
  run_access_check(300000);
  EXPECT_EQ(status_line(), "● Статус: Доступ истёк");
  EXPECT_EQ(child<QLabel>(w, "error_label")->text().toStdString(), EXPIRED_LINE);
  EXPECT_EQ(dialogs->shown.size(), 1u);

  // Active again: only the expiry text goes; another error text stays.
  service.set_status("KW-DEMO-ACTV", "active");
  run_access_check(300000);
  EXPECT_EQ(child<QLabel>(w, "error_label")->text().toStdString(), "");
  // The active answer clears the error label only; the status line still shows the expiry.
  EXPECT_EQ(status_line(), "● Статус: Доступ истёк");
  // Put in by hand, as a failure that has nothing to do with expiry; the next active answer has to
  // leave it alone.
  WindowTestAccess::error_var(w).set("Не удалось подключиться: нет сети");
  run_access_check(300000);
  EXPECT_EQ(child<QLabel>(w, "error_label")->text().toStdString(), "Не удалось подключиться: нет сети");

  // A new period of expiry warns again, also without a tunnel.
  service.set_status("KW-DEMO-ACTV", "expired");
  run_access_check(300000);
  EXPECT_EQ(child<QLabel>(w, "error_label")->text().toStdString(), EXPIRED_LINE);
  EXPECT_EQ(dialogs->shown.size(), 2u);
}

// The chain re-arms only when a check completes: a resolver that trickles a byte now and then
// must not stop it for good.
TEST_F(AccessCheckTest, AResolverThatTricklesCannotStopTheChain) {
  LocalServer resolver{LocalServer::Scheme::Https};
  // 100,000 pieces at 50 ms would take 5000 seconds. Each one arrives well within the 500 ms
  // time-out for a read, so only the total deadline of 1.5 seconds can end the request.
  resolver.on("/resolve", resolver.slow_steady(" ", 100'000, 50ms));
  // Imported while access still points at the demo service; only the check itself meets the
  // trickling resolver.
  import_and_store("KW-DEMO-ACTV");
  access.resolve_urls = {resolver.localhost_url("/resolve")};
  access.timeout = 500ms;  // the deadline is three times that
  start_window();
  run_access_check(6000);
  EXPECT_NE(
      log_text().find("Проверка доступа не удалась: Не удалось обратиться к серверу доступа: Превышено общее "
                      "время запроса"),
      std::string::npos)
      << log_text();
}

TEST_F(AccessCheckTest, WithoutProfileTheChainGoesOnWithoutAsking) {
  start_window();
  ASSERT_TRUE(clock->fire(6000));
  // Checked without waiting: with no profile there is no request to wait for, and the next timer
  // is armed before fire returns.
  EXPECT_EQ(clock->armed(300000), 1);
  ASSERT_TRUE(clock->fire(300000));
  EXPECT_EQ(clock->armed(300000), 1);
  EXPECT_EQ(service.resolve_count(), 0);
}

TEST_F(AccessCheckTest, AnswerFieldsReplaceStoredOnesOnlyWhenSet) {
  // A resolver whose answer the case decides.
  LocalServer resolver{LocalServer::Scheme::Https};
  std::string answer;
  // The handler reads answer by reference at each request, so every case sets its text before it
  // fires the check.
  resolver.on("/resolve", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(answer, "application/json");
  });
  access.resolve_urls = {resolver.localhost_url("/resolve")};

  // The answer, then the fields expected afterwards. Empty strings, null, 0 and missing keys keep
  // the stored value; a numeric expiry is stored as its decimal text, here "1798761600".
  struct Case {
    const char* answer;
    const char* public_code;
    const char* cabinet_url;
    const char* expires_at;
  } cases[] = {
      {R"({"ok": true, "status": "active", "public_code": "", "cabinet_url": "", "expires_at": null})",
       "KW-OLD1-CODE", "https://cabinet.example/a/KW-OLD1-CODE", "2027-01-01"},
      {R"({"ok": true, "status": "active", "cabinet_url": "https://cabinet.example/a/NEW", "expires_at": 0})",
       "KW-OLD1-CODE", "https://cabinet.example/a/NEW", "2027-01-01"},
      {R"({"ok": true, "status": "active", "public_code": "KW-NEW2-CODE", "expires_at": 1798761600})",
       "KW-NEW2-CODE", "https://cabinet.example/a/KW-OLD1-CODE", "1798761600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto stored = sample_profile();
    stored.public_code = "KW-OLD1-CODE";
    stored.cabinet_url = "https://cabinet.example/a/KW-OLD1-CODE";
    stored.expires_at = "2027-01-01";
    profile::save_profile(stored);
    answer = c.answer;
    // The previous round left a five-minute timer armed, which would fail the first assertion in
    // run_access_check.
    clock->timers.clear();
    auto& w = start_window();
    run_access_check(6000);

    const auto now = w.current_profile();
    ASSERT_TRUE(now);
    EXPECT_EQ(now->public_code, c.public_code);
    EXPECT_EQ(now->cabinet_url, c.cabinet_url);
    EXPECT_EQ(now->expires_at, c.expires_at);
    // Read back from disk as well, since a change kept only in the window would be lost at the
    // next start.
    const auto saved = profile::load_profile();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->cabinet_url, c.cabinet_url);
    EXPECT_EQ(saved->expires_at, c.expires_at);
    delete window.data();
  }
}

TEST_F(AccessCheckTest, FailedSaveStillCutsTheTunnelAndKeepsChecking) {
  import_and_store("KW-DEMO-ACTV");
  auto& w = start_window();
  w.controller()->start(*w.current_profile());
  ASSERT_TRUE(w.controller()->connected());
  // A directory where the file goes: no write can replace it, not even as root.
  const auto file = app_dir() / "profile.json";
  // The window has loaded its profile and the tunnel is up by now, so the blocked path affects
  // only the save after the check.
  std::filesystem::remove(file);
  std::filesystem::create_directories(file / "stuck");

  service.set_status("KW-DEMO-ACTV", "expired");
  run_access_check(6000);
  EXPECT_NE(log_text().find("Не удалось сохранить профиль после проверки доступа: "), std::string::npos);
  EXPECT_FALSE(w.controller()->connected());
  EXPECT_EQ(child<QLabel>(w, "error_label")->text().toStdString(), EXPIRED_LINE);
  EXPECT_EQ(dialogs->shown.size(), 1u);
  EXPECT_EQ(clock->armed(300000), 1);
}

TEST_F(AccessCheckTest, BackgroundRefreshLogsANewTunnelCount) {
  const auto imported = profile::import_input("KW-DEMO-ACTV", access);
  const std::string refreshed_line =
      "Профиль обновлён перед подключением: " + std::to_string(imported.profiles.size()) + " серверов.";
  const std::string count_line =
      "Список серверов обновлён: " + std::to_string(imported.profiles.size()) + " доступно.";
  ASSERT_NE(imported.profiles.size(), sample_profile().profiles.size());

  struct Case {
    bool same_count;
  } cases[] = {{false}, {true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.same_count ? "same count" : "new count");
    auto stored = c.same_count ? imported : sample_profile();
    stored.public_code = "KW-DEMO-ACTV";
    profile::save_profile(stored);
    std::filesystem::remove(profile::LOG_DIR() / "orvelvpn-app.log");
    clock->timers.clear();
    auto& w = start_window();
    ASSERT_TRUE(clock->fire(2200));
    ASSERT_TRUE(QTest::qWaitFor([&] { return log_text().find(refreshed_line) != std::string::npos; }, 10000));
    if (c.same_count) {
      ASSERT_TRUE(workers_settled(w));
      EXPECT_EQ(log_text().find(count_line), std::string::npos);
    } else {
      ASSERT_TRUE(QTest::qWaitFor([&] { return log_text().find(count_line) != std::string::npos; }, 5000));
      EXPECT_LT(log_text().find(refreshed_line), log_text().find(count_line));
    }
    EXPECT_EQ(w.current_profile()->profiles.size(), imported.profiles.size());
    delete window.data();
  }
}

}  // namespace
}  // namespace orvelvpn::test
