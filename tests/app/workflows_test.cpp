// Import, connect, disconnect, reset and the tick, driven through the window's buttons with
// the stand-in sing-box, local probes, a local access service and a local report endpoint.
#include <QPlainTextEdit>
#include <QPushButton>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>

#include "app/workflows_internal.hpp"
#include "demo_service.hpp"
#include "platform/memory_internet_settings.hpp"
#include "profile/data_files.hpp"
#include "secure_demo.hpp"
#include "support/local_server.hpp"
#include "support/os.hpp"
#include "support/sing_box_standin.hpp"
#include "window_fixture.hpp"

namespace orvelvpn::test {
namespace {

using namespace std::chrono_literals;
using app::DialogKind;

// The tests append this ending to the sentence they expect, so a failure box is compared in full
// where its reason is known in advance.
const std::string FAILURE_BOX_END = "\n\nОтчёт об ошибке будет отправлен разработчику.";

class WorkflowTest : public WindowTest {
 protected:
  // No window is opened here. A test first sets its script, the probe flag and the stored files,
  // and only then calls start(), because those are read while the window starts or connects.
  void SetUp() override {
    install_sing_box_standin(base_dir.path());
    for (const char* name : {"/p1", "/p2", "/p3"}) health.on(name, LocalServer::text(204, ""));
    // Probes that answer only once the test lets them.
    health.on("/held", [this](const httplib::Request&, httplib::Response& res) {
      // The handler polls every 10 ms on a server thread. It also leaves when the stop signal's
      // sleep returns false, so a test that ends early without setting the flag does not hold the
      // request for good.
      while (!released && health.stop_signal().sleep(10ms)) {
      }
      res.status = 204;
    });
    reports.on("POST", "/report", LocalServer::text(204, ""));
    start_over_https(service);
  }

  void TearDown() override {
    if (window) window->controller()->stop();
    WindowTest::TearDown();
  }

  // Starts from the base fixture's services and swaps in the local access service, three local
  // probe addresses and the local report address. The probe flag is read here, so changing it
  // after the window has its services has no effect.
  app::AppServices services() const override {
    auto s = WindowTest::services();
    use_resolver_of(service, s.access);
    if (hold_probes) {
      // The same held address is given three times, so a request count of 3 means that the whole
      // set of probes is waiting.
      quick_local_controller(s.controller, {health.url("/held"), health.url("/held"), health.url("/held")});
    } else {
      quick_local_controller(s.controller, {health.url("/p1"), health.url("/p2"), health.url("/p3")});
    }
    s.report_endpoints = {reports.localhost_url("/report")};
    return s;
  }

  void sing_box(const std::string& script) { script_.emplace("ORVELVPN_STANDIN_SCRIPT", script); }

  // A window on a stored sample profile, connected through the stand-in.
  app::OrvelVPNApp& connected_window() {
    // Keeps moving bytes, so the counters grow after the connection's start too.
    std::string script;
    // Fifty rounds of 4096 bytes make 204800 bytes, spread out by the sleeps. The "hang" added
    // afterwards keeps the process alive once they are done.
    for (int i = 0; i < 50; ++i) script += "io:4096;sleep:100;";
    sing_box(script + "hang");
    profile::save_profile(sample_profile());
    auto& w = start();
    child<QPushButton>(w, "connect_button")->click();
    // The wait runs the event loop, which the worker's result needs to reach the window. EXPECT is
    // used because the ASSERT macros return without a value and cannot stand in a function that
    // returns a reference.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return text_of(child<QPushButton>(w, "connect_button")) == "Отключить"; }, 10000));
    return w;
  }

  // The report the local endpoint received, once it has arrived.
  Json received_report() {
    // The wait is for exactly one report, so a duplicate that is already there when the count is
    // read makes it time out.
    EXPECT_TRUE(QTest::qWaitFor([&] { return reports.request_count() == 1; }, 10000));
    // The request reaches the endpoint before the application has logged the sending. Waiting for
    // the log line too lets the reporting finish before the test goes on to tear down.
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return log_text().find("Отчёт об ошибке отправлен") != std::string::npos; }));
    // A failed EXPECT does not leave the function, so the list may still be empty here, and
    // front() on an empty list would be undefined. A null Json makes the caller's checks fail
    // instead.
    return reports.requests().empty() ? Json() : Json::parse(reports.requests().front().body);
  }

  // Declared before the scope object that refers to it, since members are destroyed in reverse
  // order and the store has to go last.
  platform::MemoryInternetSettings store;
  platform::ScopedInternetSettings scoped_store{store};
  // Lets the application's HTTPS clients accept the certificates of the local servers for as long
  // as the fixture lives.
  ScopedEnv trust = TestCa::shared().trust();
  LocalServer health{LocalServer::Scheme::Https};
  // Over HTTPS the report carries the log tails; over plain HTTP they would be masked.
  LocalServer reports{LocalServer::Scheme::Https};
  demo::DemoService service;
  std::optional<ScopedEnv> script_;
  bool hold_probes = false;
  // Atomic because the test thread sets it while the server's threads poll it.
  std::atomic<bool> released{false};
};

// The input has blanks before it and a line break after it, so the test also covers that the
// import copes with them and leaves the box's own text as it was typed.
TEST_F(WorkflowTest, ADoublePressImportsOnceAndShowsTheMainScreen) {
  auto& w = start();
  child<QPlainTextEdit>(w, "link_text")->setPlainText("  KW-DEMO-ACTV\n");
  child<QPushButton>(w, "import_button")->click();
  // No events have run since the click, so the worker's result cannot have been shown yet and the
  // interim text is certain to be there.
  EXPECT_EQ(text_of(child<QPushButton>(w, "import_button")), "Сохраняем...");
  EXPECT_FALSE(child<QPushButton>(w, "import_button")->isEnabled());
  WindowTestAccess::import_profile(w);  // the flag, not only the disabled button, keeps a second import out

  ASSERT_TRUE(QTest::qWaitFor([&] { return child<QFrame>(w, "main_frame")->isVisibleTo(&w); }, 10000));
  // The service counts the requests it resolved: two import calls, one request.
  EXPECT_EQ(service.resolve_count(), 1);
  ASSERT_TRUE(w.current_profile());
  EXPECT_EQ(text_of(child<QLabel>(w, "vid_value")), w.current_profile()->local_id);
  // The label, the profile in memory and the one read back from the file must agree on the id,
  // which shows that what was stored is also what is displayed.
  EXPECT_EQ(profile::load_profile()->local_id, w.current_profile()->local_id);
  EXPECT_EQ(text_of(child<QPushButton>(w, "import_button")), "Сохранить доступ");
  EXPECT_TRUE(child<QPushButton>(w, "import_button")->isEnabled());
  EXPECT_EQ(child<QPlainTextEdit>(w, "link_text")->toPlainText().toStdString(), "  KW-DEMO-ACTV\n");
  EXPECT_NE(log_text().find("Конфигурация импортирована.\r\n"), std::string::npos);
  EXPECT_TRUE(dialogs->shown.empty());
}

// The same failure is told at three depths: a general sentence in the box, the reason in the error
// label, and the type, trace and log tail in the report.
TEST_F(WorkflowTest, AnEmptyBoxFailsSaysOnlyThatSavingFailedAndReports) {
  auto& w = start();
  child<QPushButton>(w, "import_button")->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !dialogs->shown.empty(); }, 10000));
  // The wait ends at the first box. This check makes sure that a second one did not come with it.
  ASSERT_EQ(dialogs->shown.size(), 1u);
  EXPECT_EQ(dialogs->shown[0].kind, DialogKind::error);
  EXPECT_EQ(dialogs->shown[0].title, "Orvel VPN");
  EXPECT_EQ(dialogs->shown[0].text, "Не удалось сохранить доступ." + FAILURE_BOX_END);
  EXPECT_EQ(text_of(child<QLabel>(w, "error_label")), "Вставьте код доступа или личную ссылку");
  EXPECT_TRUE(child<QFrame>(w, "import_frame")->isVisibleTo(&w));
  EXPECT_TRUE(child<QPushButton>(w, "import_button")->isEnabled());
  // A failed import must not leave a profile file behind, or the next start would find one.
  EXPECT_FALSE(std::filesystem::exists(profile::PROFILE_PATH()));

  const Json report = received_report();
  EXPECT_EQ(report["phase"], "import");
  EXPECT_EQ(report["error"]["type"], "ValueError");
  EXPECT_EQ(report["state"]["visible_error"], "Вставьте код доступа или личную ссылку");
  const std::string trace = report["error"]["traceback"];
  EXPECT_NE(trace.find("import worker"), std::string::npos) << trace;
  EXPECT_NE(trace.find("import_input"), std::string::npos) << trace;
  // The trace closes with the error's type and message on one line, as a Python traceback does,
  // after the names of the functions it passed through.
  EXPECT_TRUE(trace.ends_with("\nValueError: Вставьте код доступа или личную ссылку")) << trace;
  // Logged before the report was built, so the report's log tail holds both entries.
  const std::string tail = report["app_log_masked"];
  EXPECT_NE(tail.find("Ошибка импорта: ValueError: Вставьте код доступа или личную ссылку\n"),
            std::string::npos);
  // The trace is looked for whole, so the log tail must hold it with the same line breaks as the
  // report's own field.
  EXPECT_NE(tail.find(trace), std::string::npos);
}

TEST_F(WorkflowTest, AutoConnectTurnsTheButtonAndTheStatusLineGreen) {
  sing_box("hang");
  profile::save_profile(sample_profile());
  // Written before the window starts, since the timer looked up below is expected to be set during
  // the start.
  write_file(profile::SETTINGS_PATH(), "{\"auto_connect\": true}");
  auto& w = start();
  // The test's clock only records timers, so the one for the automatic connection is found by its
  // 2500 ms delay.
  const auto timer = std::find_if(clock->timers.begin(), clock->timers.end(),
                                  [](const auto& t) { return t.delay == 2500ms; });
  ASSERT_NE(timer, clock->timers.end());
  // Running the recorded task by hand starts the attempt at once instead of after 2.5 seconds.
  timer->task();
  EXPECT_NE(log_text().find("Автоподключение включено.\r\n"), std::string::npos);
  EXPECT_EQ(WindowTestAccess::status_var(w).get(), "Подключение...");
  EXPECT_EQ(text_of(child<QPushButton>(w, "connect_button")), "Подключаем...");
  EXPECT_FALSE(child<QPushButton>(w, "connect_button")->isEnabled());
  // Called directly because a click on the disabled button would not get as far as the handler,
  // and it is the handler's own guard that is tested.
  WindowTestAccess::toggle_connection(w);  // a press during the attempt does nothing

  ASSERT_TRUE(QTest::qWaitFor([&] { return text_of(child<QPushButton>(w, "connect_button")) == "Отключить"; },
                              10000));
  EXPECT_TRUE(child<QPushButton>(w, "connect_button")->isEnabled());
  EXPECT_EQ(WindowTestAccess::status_var(w).get(), "Подключено");
  EXPECT_EQ(colour_of(child<QPushButton>(w, "telegram_button")), "#58a6ff");
  // The tick is run by hand, so the status line is read at a known moment, after the window has
  // looked at the running process.
  WindowTestAccess::tick(w);
  EXPECT_EQ(text_of(child<QLabel>(w, "status_line")), "● Статус: Подключено");
  EXPECT_EQ(colour_of(child<QLabel>(w, "status_line")), "#3fb950");
  EXPECT_TRUE(dialogs->shown.empty());
  EXPECT_EQ(w.controller()->core_status(), engine::CoreStatus::started);
}

TEST_F(WorkflowTest, ACountryWithoutTunnelsGivesTheReasonInTheBox) {
  sing_box("hang");
  profile::save_profile(sample_profile());
  auto& w = start();
  // The sample profile has no tunnel for this country, so the attempt ends while the tunnels are
  // being chosen.
  WindowTestAccess::server_var(w).set("Россия");
  child<QPushButton>(w, "connect_button")->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !dialogs->shown.empty(); }, 10000));
  // This one sentence has to turn up in the box, in the error label behind a prefix, and in the
  // controller's last error without one.
  const std::string reason = "Для страны «Россия» пока нет доступных туннелей. Обновите доступ.";
  EXPECT_EQ(dialogs->shown[0].text, "Не удалось подключиться.\n\nПричина: " + reason + FAILURE_BOX_END);
  EXPECT_EQ(text_of(child<QLabel>(w, "error_label")), "Не удалось подключиться: " + reason);
  EXPECT_EQ(text_of(child<QPushButton>(w, "connect_button")), "Подключить");
  EXPECT_TRUE(child<QPushButton>(w, "connect_button")->isEnabled());
  EXPECT_EQ(WindowTestAccess::status_var(w).get(), "Отключено");
  // A failed attempt leaves the controller marked as failed, not stopped, although it did not get
  // as far as a connection.
  EXPECT_EQ(w.controller()->core_status(), engine::CoreStatus::failed);
  EXPECT_EQ(w.controller()->last_error(), reason);
  EXPECT_FALSE(w.controller()->connected());

  const Json report = received_report();
  EXPECT_EQ(report["phase"], "connect");
  // The function named in the trace shows that the error came from the choice of tunnels and not
  // from the launch.
  EXPECT_NE(report["error"]["traceback"].get<std::string>().find("selected_profile_indices"),
            std::string::npos);
}

TEST_F(WorkflowTest, WhenTheProcessDiesTheNextTickSaysSo) {
  auto& w = connected_window();
  // The test keeps its own handle, because the controller gives up its one during the tick below.
  const auto process = w.controller()->process();
  ASSERT_TRUE(process);
  // The process is ended behind the controller's back, so nothing in the window changes until the
  // tick looks at it.
  process->kill();
  // Without this wait the tick could run while the process is still ending, see it as alive and
  // change nothing.
  ASSERT_TRUE(process->wait_for(5s));
  // The code is read from the process instead of written down, since what a killed process ends
  // with differs between platforms.
  const std::string code = std::to_string(*process->exit_code());

  WindowTestAccess::tick(w);
  EXPECT_EQ(WindowTestAccess::error_var(w).get(), "Процесс VPN завершился, код " + code);
  EXPECT_EQ(text_of(child<QLabel>(w, "error_label")), "Процесс VPN завершился, код " + code);
  EXPECT_EQ(text_of(child<QPushButton>(w, "connect_button")), "Подключить");
  EXPECT_TRUE(child<QPushButton>(w, "connect_button")->isEnabled());
  EXPECT_EQ(text_of(child<QLabel>(w, "status_line")), "● Статус: Отключено");
  EXPECT_EQ(colour_of(child<QLabel>(w, "status_line")), "#d7dde5");
  EXPECT_EQ(colour_of(child<QPushButton>(w, "telegram_button")), "#8fa7c2");
  EXPECT_EQ(w.controller()->core_status(), engine::CoreStatus::failed);
  EXPECT_FALSE(w.controller()->process());
  EXPECT_NE(log_text().find("Процесс VPN завершился, код " + code +
                            ". Подключение остановлено, следы старого системного proxy очищены.\r\n"),
            std::string::npos);
  // A tunnel lost after it was connected is told in the error label and the log. No box opens,
  // unlike for an attempt that fails.
  EXPECT_TRUE(dialogs->shown.empty());
}

TEST_F(WorkflowTest, DisconnectKeepsTheCountersAndResetZeroesThem) {
  auto& w = connected_window();
  // Wine's GetProcessIoCounters answers zeros: there the counters stay at "0 Б".
  WindowTestAccess::tick(w);
  if (!test::os::under_wine()) {
    ASSERT_TRUE(counters_grow(w));
  }
  // The texts are taken before the disconnect, as the figures that must still stand after it.
  const std::string sent = text_of(child<QLabel>(w, "sent_value")),
                    received = text_of(child<QLabel>(w, "recv_value"));

  // The button that connected now disconnects. Its interim text is checked before events run, so
  // the finished state cannot have replaced it.
  child<QPushButton>(w, "connect_button")->click();
  EXPECT_EQ(text_of(child<QPushButton>(w, "connect_button")), "Отключаем...");
  EXPECT_EQ(WindowTestAccess::status_var(w).get(), "Отключение...");
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return text_of(child<QPushButton>(w, "connect_button")) == "Подключить"; }, 10000));
  EXPECT_TRUE(child<QPushButton>(w, "connect_button")->isEnabled());
  EXPECT_EQ(WindowTestAccess::status_var(w).get(), "Отключено");
  // Once stopped, the controller answers zero for both counters. A tick that copied them would
  // wipe the figures, so this one checks that the last values stay.
  WindowTestAccess::tick(w);
  EXPECT_EQ(text_of(child<QLabel>(w, "sent_value")), sent);
  EXPECT_EQ(text_of(child<QLabel>(w, "recv_value")), received);

  child<QPlainTextEdit>(w, "link_text")->setPlainText("KW-DEMO-ACTV");
  // A marker text: if the reset cleared or rewrote the error line, the check for "kept" below
  // would fail.
  WindowTestAccess::error_var(w).set("kept");
  // Queued before the click, because the question is asked and answered while the click is being
  // handled.
  dialogs->answers.push_back(true);  // yes, reset
  child<QPushButton>(w, "reset_button")->click();
  EXPECT_EQ(text_of(child<QLabel>(w, "sent_value")), "0 Б");
  EXPECT_EQ(text_of(child<QLabel>(w, "recv_value")), "0 Б");
  EXPECT_TRUE(child<QFrame>(w, "import_frame")->isVisibleTo(&w));
  EXPECT_EQ(child<QPlainTextEdit>(w, "link_text")->toPlainText().toStdString(), "KW-DEMO-ACTV");
  EXPECT_EQ(text_of(child<QLabel>(w, "error_label")), "kept");
  // The label still shows the old id although the profile itself is gone: the reset does not blank
  // the fields of the screen it leaves.
  EXPECT_EQ(text_of(child<QLabel>(w, "vid_value")), "a1b2c3d4");
  EXPECT_FALSE(w.current_profile());
  EXPECT_FALSE(std::filesystem::exists(profile::PROFILE_PATH()));
  // The generated configuration is removed along with the profile it was made from.
  EXPECT_FALSE(std::filesystem::exists(profile::SING_BOX_CONFIG_PATH()));
  EXPECT_NE(log_text().find("Профиль удален.\r\n"), std::string::npos);
}

TEST_F(WorkflowTest, AResetAsksFirstAndWhileConnectedStopsTheTunnel) {
  auto& w = connected_window();
  // A no keeps everything: the tunnel, the stored access and the screen.
  child<QPushButton>(w, "reset_button")->click();
  // No answer was queued for this click, and the question then counts as declined.
  ASSERT_EQ(dialogs->asked.size(), 1u);
  EXPECT_EQ(dialogs->asked[0].title, "Orvel VPN");
  EXPECT_EQ(dialogs->asked[0].text, app::RESET_QUESTION);
  EXPECT_EQ(dialogs->asked[0].parent, &w);
  // These checks run straight after the click, without a wait. A reset that stopped the tunnel
  // first and asked afterwards would fail here.
  EXPECT_TRUE(w.controller()->connected());
  EXPECT_TRUE(w.current_profile());
  EXPECT_TRUE(std::filesystem::exists(profile::PROFILE_PATH()));
  EXPECT_TRUE(child<QFrame>(w, "main_frame")->isVisibleTo(&w));
  EXPECT_EQ(log_text().find("Профиль удален."), std::string::npos);

  dialogs->answers.push_back(true);  // yes, reset
  child<QPushButton>(w, "reset_button")->click();
  EXPECT_EQ(dialogs->asked.size(), 2u);
  // The tunnel is already down when the click returns; no event loop has run in between.
  EXPECT_FALSE(w.controller()->connected());
  EXPECT_EQ(text_of(child<QPushButton>(w, "connect_button")), "Подключить");
  EXPECT_EQ(WindowTestAccess::status_var(w).get(), "Отключено");
  EXPECT_TRUE(child<QFrame>(w, "import_frame")->isVisibleTo(&w));
}

// sing-box runs and the probes are in flight when the user resets: the attempt fails.
TEST_F(WorkflowTest, AResetDuringTheAttemptEndsItAsAFailure) {
  sing_box("hang");
  // Has to be set before start(), as it decides which probe addresses the window's services get.
  hold_probes = true;
  profile::save_profile(sample_profile());
  auto& w = start();
  child<QPushButton>(w, "connect_button")->click();
  // Three requests at the held address mean that the launch is over and the attempt can go no
  // further until the test lets it.
  ASSERT_TRUE(QTest::qWaitFor([&] { return health.request_count() == 3; }, 10000));
  // The controller counts as connected as soon as its process runs, even though the attempt has
  // not yet succeeded.
  ASSERT_TRUE(w.controller()->connected());
  WindowTestAccess::tick(w);  // the colour follows the process, the text the status
  EXPECT_EQ(text_of(child<QLabel>(w, "status_line")), "● Статус: Подключение...");
  EXPECT_EQ(colour_of(child<QLabel>(w, "status_line")), "#3fb950");

  dialogs->answers.push_back(true);  // yes, reset
  child<QPushButton>(w, "reset_button")->click();
  EXPECT_FALSE(w.controller()->connected());
  EXPECT_TRUE(child<QFrame>(w, "import_frame")->isVisibleTo(&w));
  // Released only after the reset. The probes now answer 204 as in a good attempt, so the failure
  // comes from the stopped process and not from the checks.
  released = true;
  ASSERT_TRUE(QTest::qWaitFor([&] { return !dialogs->shown.empty(); }, 10000));
  // Only the beginning is compared here; the wording of the reason is left open.
  EXPECT_TRUE(dialogs->shown[0].text.starts_with("Не удалось подключиться.\n\nПричина: "))
      << dialogs->shown[0].text;
  EXPECT_EQ(dialogs->shown[0].parent, &w);  // a late failure's box opens over the window too
  EXPECT_EQ(text_of(child<QPushButton>(w, "connect_button")), "Подключить");
  EXPECT_TRUE(child<QPushButton>(w, "connect_button")->isEnabled());
  EXPECT_EQ(WindowTestAccess::status_var(w).get(), "Отключено");
  EXPECT_FALSE(w.controller()->connected());
  EXPECT_FALSE(w.current_profile());
  // Called for its waits: the failure sends a report, and the test should not end while that is
  // still on its way.
  received_report();
}

// The worker has succeeded, but before its success reaches the window the process is gone:
// the attempt ends as a failure, not as "connected" without a tunnel.
TEST_F(WorkflowTest, AProcessGoneBeforeTheSuccessIsShownEndsAsAFailure) {
  sing_box("hang");
  profile::save_profile(sample_profile());
  auto& w = start();
  child<QPushButton>(w, "connect_button")->click();
  // No events are processed here, so the posted success waits.
  ASSERT_TRUE(workers_posted(w));
  // The controller has finished its start, while the window still waits for the message that says
  // so. The process is ended inside this gap.
  ASSERT_EQ(w.controller()->core_status(), engine::CoreStatus::started);
  const auto process = w.controller()->process();
  ASSERT_TRUE(process);
  process->kill();
  ASSERT_TRUE(process->wait_for(5s));
  const std::string reason = "Процесс VPN завершился, код " + std::to_string(*process->exit_code());

  // The first events since the click run here. The success is delivered, finds no living process
  // and is turned into a failure.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !dialogs->shown.empty(); }, 10000));
  EXPECT_EQ(dialogs->shown[0].text, "Не удалось подключиться.\n\nПричина: " + reason + FAILURE_BOX_END);
  EXPECT_EQ(text_of(child<QPushButton>(w, "connect_button")), "Подключить");
  EXPECT_EQ(WindowTestAccess::status_var(w).get(), "Отключено");
  // The dead process must be let go, or the controller would go on holding something that is no
  // longer a tunnel.
  EXPECT_FALSE(w.controller()->process());
  received_report();
}

// Shows the texts used when there is nothing to tell yet. The box opens within the click, so no
// wait is needed.
TEST_F(WorkflowTest, DiagnosticsBeforeAnyAttempt) {
  profile::save_profile(sample_profile());
  auto& w = start();
  child<QPushButton>(w, "diagnostics_button")->click();
  ASSERT_EQ(dialogs->shown.size(), 1u);
  EXPECT_EQ(dialogs->shown[0].kind, DialogKind::information);
  EXPECT_EQ(dialogs->shown[0].title, "Диагностика Orvel VPN");
  EXPECT_EQ(
      dialogs->shown[0].text,
      "Текущий транспорт: не выбран\nProxy/core: stopped\nПроверки:\nне запускалась\nПоследняя ошибка: нет");
}

// The text is built from a plain state, so no window or controller is needed. In the last case
// both error texts are given and "причина" is shown, not "строка": the line's text is used only
// when the controller has no error of its own, as in the second case.
TEST(Diagnostics, TextFromTheControllerAndTheErrorLine) {
  struct Case {
    app::detail::DiagnosticsState state;
    std::string text;
  } cases[] = {
      {{"Германия · авто-выбор туннеля",
        "started",
        {{"https://a/", "ok (204)"}, {"https://b/", "failed: x"}},
        "",
        ""},
       "Текущий транспорт: Германия · авто-выбор туннеля\nProxy/core: started\nПроверки:\n"
       "https://a/: ok (204)\nhttps://b/: failed: x\nПоследняя ошибка: нет"},
      {{"", "failed", {}, "", "Процесс VPN завершился, код 3"},
       "Текущий транспорт: не выбран\nProxy/core: failed\nПроверки:\nне запускалась\n"
       "Последняя ошибка: Процесс VPN завершился, код 3"},
      {{"", "failed", {}, "причина", "строка"},
       "Текущий транспорт: не выбран\nProxy/core: failed\nПроверки:\nне запускалась\nПоследняя ошибка: "
       "причина"},
  };
  for (const auto& c : cases) EXPECT_EQ(app::detail::_diagnostics_text(c.state), c.text);
}

}  // namespace
}  // namespace orvelvpn::test
