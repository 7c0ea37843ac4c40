// A newcomer's whole first session, through the real window: paste a code, save the access,
// pick a country, connect through the stand-in sing-box, look at the diagnostics, disconnect,
// learn that the access has expired, reset. Everything runs against the demo access service
// on loopback, the same one `scripts/run --demo` starts; it also answers the health probes.
#include <QComboBox>
#include <algorithm>
#include <chrono>
#include <set>
#include <sstream>

#include "app/ui_tasks.hpp"
#include "demo_service.hpp"
#include "platform/memory_internet_settings.hpp"
#include "profile/data_files.hpp"
#include "secure_demo.hpp"
#include "support/os.hpp"
#include "support/sing_box_standin.hpp"
#include "window_fixture.hpp"

namespace orvelvpn::test {
namespace {

using namespace std::chrono_literals;
using app::DialogKind;

// Every file below dir, as paths relative to it.
std::set<std::string> files_below(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) out.insert(std::filesystem::relative(entry.path(), dir).generic_string());
  return out;
}

class JourneyTest : public WindowTest {
 protected:
  void SetUp() override {
    start_over_https(service);
    install_sing_box_standin(base_dir.path());
  }

  app::AppServices services() const override {
    auto s = WindowTest::services();
    const std::string base = service.base_url();
    use_resolver_of(service, s.access);
    s.access.timeout = 5s;
    s.controller.settle_wait = 0ms;
    s.controller.early_exit_wait = 50ms;
    s.controller.tun_wait = 50ms;
    s.controller.terminate_wait = 2s;
    s.controller.kill_wait = 2s;
    s.controller.default_health_urls = {base + "/health/1", base + "/health/2", base + "/health/3"};
    s.controller.russia_health_urls = s.controller.default_health_urls;
    s.controller.health_timeout = 2s;
    return s;
  }

  platform::MemoryInternetSettings store;
  platform::ScopedInternetSettings scoped_store{store};
  // A line for sing-box.log, then traffic for a while.
  ScopedEnv script{"ORVELVPN_STANDIN_SCRIPT", [] {
                     std::string s = "out:sing-box started\\n;";
                     for (int i = 0; i < 100; ++i) s += "io:4096;sleep:100;";
                     return s + "hang";
                   }()};
  // The probes of the demo service are verified against the system store.
  ScopedEnv trust = TestCa::shared().trust();
  demo::DemoService service;
};

TEST_F(JourneyTest, FromTheFirstStartToTheReset) {
  auto& w = start();
  EXPECT_TRUE(child<QFrame>(w, "import_frame")->isVisibleTo(&w));
  EXPECT_FALSE(child<QFrame>(w, "main_frame")->isVisibleTo(&w));
  EXPECT_FALSE(w.current_profile());

  // Import.
  child<QPlainTextEdit>(w, "link_text")->setPlainText("KW-DEMO-ACTV");
  child<QPushButton>(w, "import_button")->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return child<QFrame>(w, "main_frame")->isVisibleTo(&w); }, 10000));
  ASSERT_TRUE(w.current_profile());
  EXPECT_FALSE(w.current_profile()->local_id.empty());
  EXPECT_EQ(text_of(child<QLabel>(w, "vid_value")), w.current_profile()->local_id);
  EXPECT_TRUE(std::filesystem::exists(profile::PROFILE_PATH()));
  EXPECT_EQ(service.resolve_count(), 1);

  // The country, through the list as the user picks it.
  const int finland = child<QComboBox>(w, "server_menu")->findText(QString::fromUtf8("Финляндия"));
  ASSERT_GE(finland, 0);
  child<QComboBox>(w, "server_menu")->setCurrentIndex(finland);
  emit child<QComboBox>(w, "server_menu")->activated(finland);
  EXPECT_EQ(WindowTestAccess::server_var(w).get(), "Финляндия");

  // Connect: the access is looked up again first.
  child<QPushButton>(w, "connect_button")->click();
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return text_of(child<QPushButton>(w, "connect_button")) == "Отключить"; }, 15000))
      << text_of(child<QLabel>(w, "error_label"));
  EXPECT_EQ(service.resolve_count(), 2);
  EXPECT_EQ(WindowTestAccess::status_var(w).get(), "Подключено");
  if (test::os::under_wine()) {
    // Wine's GetProcessIoCounters answers zeros, so the counters stay at "0 Б" there; the
    // stand-in's first line shows that it runs.
    const auto sing_box_log = profile::LOG_DIR() / "sing-box.log";
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          return std::filesystem::exists(sing_box_log) &&
                 read_file(sing_box_log).find("sing-box started") != std::string::npos;
        },
        10000));
    WindowTestAccess::tick(w);
  } else {
    ASSERT_TRUE(counters_grow(w));
  }
  EXPECT_EQ(text_of(child<QLabel>(w, "status_line")), "● Статус: Подключено");
  EXPECT_EQ(colour_of(child<QLabel>(w, "status_line")), "#3fb950");

  // Diagnostics while connected: one line per probe, in the order the answers came.
  child<QPushButton>(w, "diagnostics_button")->click();
  ASSERT_EQ(dialogs->shown.size(), 1u);
  EXPECT_EQ(dialogs->shown[0].kind, DialogKind::information);
  EXPECT_EQ(dialogs->shown[0].title, "Диагностика Orvel VPN");
  const std::string base = service.base_url();
  const std::string& text = dialogs->shown[0].text;
  const std::string head =
      "Текущий транспорт: Финляндия · авто-выбор туннеля\nProxy/core: started\nПроверки:\n";
  const std::string tail = "Последняя ошибка: нет";
  ASSERT_TRUE(text.starts_with(head) && text.ends_with(tail)) << text;
  std::set<std::string> probes;
  std::istringstream lines(text.substr(head.size(), text.size() - head.size() - tail.size()));
  for (std::string line; std::getline(lines, line);) probes.insert(line);
  EXPECT_EQ(probes, (std::set<std::string>{base + "/health/1: ok (204)", base + "/health/2: ok (204)",
                                           base + "/health/3: ok (204)"}));

  // Disconnect.
  child<QPushButton>(w, "connect_button")->click();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return text_of(child<QPushButton>(w, "connect_button")) == "Подключить"; }, 10000));
  EXPECT_EQ(WindowTestAccess::status_var(w).get(), "Отключено");
  EXPECT_FALSE(w.controller()->connected());

  // The access runs out; the check says so once, however often it runs.
  service.set_status("KW-DEMO-ACTV", "expired");
  for (int delay : {6000, 300000}) {
    ASSERT_TRUE(clock->fire(delay)) << delay;
    ASSERT_TRUE(QTest::qWaitFor([&] { return clock->armed(300000); }, 10000)) << delay;
    EXPECT_EQ(WindowTestAccess::status_var(w).get(), "Доступ истёк");
  }
  WindowTestAccess::tick(w);
  EXPECT_EQ(text_of(child<QLabel>(w, "status_line")), "● Статус: Доступ истёк");
  ASSERT_EQ(dialogs->shown.size(), 2u);
  EXPECT_EQ(dialogs->shown[1].kind, DialogKind::warning);
  EXPECT_EQ(dialogs->shown[1].title, "Orvel VPN");
  EXPECT_TRUE(dialogs->shown[1].text.starts_with("Подписка истекла.")) << dialogs->shown[1].text;

  // Reset.
  dialogs->answers.push_back(true);  // yes, reset
  child<QPushButton>(w, "reset_button")->click();
  EXPECT_TRUE(child<QFrame>(w, "import_frame")->isVisibleTo(&w));
  EXPECT_FALSE(child<QFrame>(w, "main_frame")->isVisibleTo(&w));
  EXPECT_FALSE(w.current_profile());
  EXPECT_EQ(dialogs->shown.size(), 2u);

  // What the session left on disk: no tunnel's credentials.
  const auto files = files_below(app_dir());
  EXPECT_EQ(files, (std::set<std::string>{"logs/orvelvpn-app.log", "logs/sing-box.log", "settings.json"}));
  EXPECT_EQ(Json::parse(read_file(profile::SETTINGS_PATH()))["server"], "Финляндия");
  EXPECT_NE(read_file(profile::LOG_DIR() / "sing-box.log").find("sing-box started"), std::string::npos);

  const std::string log = log_text();
  std::size_t at = 0;
  for (const std::string line : {
           "Конфигурация импортирована.\r\n",
           "Автоподключение выключено.\r\n",
           "Профиль обновлён перед подключением: ",
           "Финляндия: перебираю все доступные туннели через авто-выбор sing-box: ",
           "Запускаю sing-box...\r\n",
           "Подключено через Финляндия · авто-выбор туннеля. Системный прокси не используется.\r\n",
           "Останавливаю подключение...\r\n",
           "Отключено.\r\n",
           "Профиль удален.\r\n",
       }) {
    const std::size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing in order: " << line << "\n" << log;
    at = found + line.size();
  }
}

}  // namespace
}  // namespace orvelvpn::test
