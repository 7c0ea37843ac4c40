/*
 * Drives the real main window with clicks and key presses and checks what the user would notice:
 * visible screens, label texts, dialogs, opened pages, log lines and saved files. A test stores
 * the profile and settings first, then calls `start()`, because the window takes its first state
 * from them. Dialogs, the page opener and the timers are recorded by the fixture, so a test reads
 * them afterwards or fires a timer by hand instead of waiting. Where a test needs several windows
 * in turn, the current one is deleted, or closes by itself, before the next `start()`.
 */
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <set>

#include "app/window_internal.hpp"
#include "profile/data_files.hpp"
#include "profile/endpoints.hpp"
#include "window_fixture.hpp"

namespace orvelvpn::test {
namespace {

using app::DialogKind;

// Makes the directory first, since a test may call this before anything else has created it. The
// text goes in as given, so a test can compare the file with it later.
void write_settings(const std::string& json) {
  std::filesystem::create_directories(profile::APP_DIR());
  write_file(profile::SETTINGS_PATH(), json);
}

TEST_F(WindowTest, WithoutProfileTheImportScreenShows) {
  auto& w = start();
  // `isVisibleTo` tells whether the frame would show once the window does, so the check holds
  // while the window itself has not been shown.
  EXPECT_TRUE(child<QFrame>(w, "import_frame")->isVisibleTo(&w));
  EXPECT_FALSE(child<QFrame>(w, "main_frame")->isVisibleTo(&w));
  EXPECT_EQ(text_of(child<QLabel>(w, "vid_value")), "-");
  EXPECT_EQ(w.windowTitle().toStdString(), "Orvel VPN");
  EXPECT_EQ(w.size(), QSize(520, 630));
  EXPECT_EQ(text_of(child<QLabel>(w, "status_line")), "● Статус: Отключено");
  EXPECT_FALSE(child<QFrame>(w, "update_frame")->isVisibleTo(&w));
}

TEST_F(WindowTest, WithStoredProfileTheMainScreenShowsItsId) {
  // Stored before `start()`, so the window comes up on the main screen with no import step.
  profile::save_profile(sample_profile("0badcafe"));
  auto& w = start();
  EXPECT_FALSE(child<QFrame>(w, "import_frame")->isVisibleTo(&w));
  EXPECT_TRUE(child<QFrame>(w, "main_frame")->isVisibleTo(&w));
  EXPECT_EQ(text_of(child<QLabel>(w, "vid_value")), "0badcafe");
  EXPECT_EQ(text_of(child<QLabel>(w, "sent_value")), "0 Б");
  EXPECT_EQ(text_of(child<QLabel>(w, "recv_value")), "0 Б");
  // The count rules out an extra country. The order matters as well: the test that presses End
  // relies on Россия being the last entry.
  ASSERT_EQ(child<QComboBox>(w, "server_menu")->count(), 3);
  EXPECT_EQ(child<QComboBox>(w, "server_menu")->itemText(0).toStdString(), "Германия");
  EXPECT_EQ(child<QComboBox>(w, "server_menu")->itemText(1).toStdString(), "Финляндия");
  EXPECT_EQ(child<QComboBox>(w, "server_menu")->itemText(2).toStdString(), "Россия");
}

// A stored name that is in the menu is shown as it is. The old automatic entry, an unknown name
// and an empty one all show Германия, and that fallback stays on screen without replacing the
// value in the file.
TEST_F(WindowTest, StoredCountryIsShownAndNothingIsWrittenBack) {
  struct Case {
    const char* stored;
    const char* shown;
  } cases[] = {{"Финляндия", "Финляндия"},
               {"Россия", "Россия"},
               {"Авто · рекомендуется", "Германия"},
               {"Марс", "Германия"},
               {"", "Германия"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // The line breaks and indentation are part of the check: even a rewrite with equal values but
    // another layout would fail the comparison below.
    const std::string json =
        std::string("{\r\n  \"auto_connect\": true,\r\n  \"server\": \"") + c.stored + "\"\r\n}";
    write_settings(json);
    auto& w = start();
    EXPECT_EQ(child<QComboBox>(w, "server_menu")->currentText().toStdString(), c.shown);
    EXPECT_TRUE(child<QCheckBox>(w, "auto_connect_check")->isChecked());
    EXPECT_EQ(read_file(profile::SETTINGS_PATH()), json);
    // Ends this round's window, so that the next `start()` builds a new one from the next
    // settings.
    delete window.data();
  }
}

// With no settings file the defaults apply: the first country of the menu, and auto-connect off.
TEST_F(WindowTest, WithoutSettingsGermanyAndNoAutoConnect) {
  auto& w = start();
  EXPECT_EQ(child<QComboBox>(w, "server_menu")->currentText().toStdString(), "Германия");
  EXPECT_FALSE(child<QCheckBox>(w, "auto_connect_check")->isChecked());
}

TEST_F(WindowTest, ChoosingACountrySavesItAndLogsTheSwitch) {
  write_settings("{\"auto_connect\": false, \"telegram_proxy_prompted\": true, \"server\": \"Германия\"}");
  profile::save_profile(sample_profile());
  auto& w = start();
  // A key press makes the combo box emit `activated`, as a user's choice does; setting the index
  // from code would not.
  QTest::keyClick(child<QComboBox>(w, "server_menu"), Qt::Key_End);  // the user picks the last entry
  EXPECT_EQ(child<QComboBox>(w, "server_menu")->currentText().toStdString(), "Россия");
  EXPECT_EQ(WindowTestAccess::server_var(w).get(), "Россия");
  // Read back from disk to show that the change merges into the file: the country is new, while
  // the two keys the user did not touch keep their values, false and true.
  Json saved = json_file::read(profile::SETTINGS_PATH());
  EXPECT_EQ(saved["server"], "Россия");
  EXPECT_EQ(saved["auto_connect"], false);
  EXPECT_EQ(saved["telegram_proxy_prompted"], true);
  EXPECT_NE(log_text().find("Автоподключение выключено.\r\n"), std::string::npos);

  // The stored value was false, so one click must turn it to true both in the file and in the log.
  QTest::mouseClick(child<QCheckBox>(w, "auto_connect_check"), Qt::LeftButton);
  EXPECT_EQ(json_file::read(profile::SETTINGS_PATH())["auto_connect"], true);
  EXPECT_NE(log_text().find("Автоподключение включено.\r\n"), std::string::npos);
}

// A save that fails must leave its reason in the log and must not be followed by the line that
// announces the new state.
TEST_F(WindowTest, AFailedSettingsSaveIsLogged) {
  auto& w = start();
  // A directory where the file belongs: the write's rename fails.
  std::filesystem::create_directories(profile::SETTINGS_PATH() / "blocked");
  // The path is blocked after `start()`, so the window came up normally and the failure belongs to
  // this click.
  QTest::mouseClick(child<QCheckBox>(w, "auto_connect_check"), Qt::LeftButton);
  EXPECT_NE(log_text().find("Не удалось сохранить настройки: Не удалось записать файл "), std::string::npos)
      << log_text();
  EXPECT_EQ(log_text().find("Автоподключение включено."), std::string::npos);
}

// Four timers are armed in all three cases. The 2200 ms one needs a profile, and the 2500 ms one
// needs both a profile and auto-connect, so auto-connect without a profile adds nothing.
TEST_F(WindowTest, StartTimersDependOnProfileAndAutoConnect) {
  struct Case {
    bool profile;
    bool auto_connect;
    std::multiset<int> armed;
  } cases[] = {
      {false, true, {500, 1000, 1500, 6000}},
      {true, false, {500, 1000, 1500, 2200, 6000}},
      {true, true, {500, 1000, 1500, 2200, 2500, 6000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "profile=" << c.profile << " auto_connect=" << c.auto_connect);
    // Removes the profile a previous round may have saved; the cases share one directory.
    profile::reset_profile();
    if (c.profile) profile::save_profile(sample_profile());
    write_settings(std::string("{\"auto_connect\": ") + (c.auto_connect ? "true" : "false") + "}");
    clock->timers.clear();
    start();
    auto delays = clock->delays();
    // A multiset ignores the order of arming but still counts duplicates, so a timer armed twice
    // would fail.
    EXPECT_EQ(std::multiset<int>(delays.begin(), delays.end()), c.armed);
    delete window.data();
  }
}

TEST_F(WindowTest, TickAndChecksReArmThemselves) {
  start();
  // Works on a copy, because the tasks arm new timers in `clock->timers` while the loop runs. The
  // start without a profile arms four timers, and after one run of each, three delays remain.
  auto timers = clock->timers;
  clock->timers.clear();
  for (auto& t : timers) app::run_ui_task(t.task);
  auto delays = clock->delays();
  // The tick each second, the update check hourly, the access check five minutes on.
  EXPECT_EQ(std::multiset<int>(delays.begin(), delays.end()), (std::multiset<int>{1000, 300000, 3600000}));
}

TEST_F(WindowTest, AvatarFirstExistingCandidateWins) {
  // An ASSERT that fails inside a lambda returns from the lambda alone, which is why it has to
  // return nothing.
  const auto good = [](const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    QImage image(4, 3, QImage::Format_RGB32);
    image.fill(Qt::red);
    ASSERT_TRUE(image.save(QString::fromStdString(path.string()), "PNG"));
  };
  const auto broken = [](const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    write_file(path, "not a png");
  };
  const auto& dir = base_dir.path();
  // No candidate exists yet, so the result is empty.
  EXPECT_FALSE(app::detail::_load_avatar(dir));

  good(dir / "assets" / "avatar.png");
  auto image = app::detail::_load_avatar(dir);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->size(), QSize(4, 3));

  // This path comes before the one in `assets`. It exists but cannot be decoded, and the search
  // stops there: the good picture further on is not used, and the window shows no avatar label.
  broken(dir / "avatar.png");
  EXPECT_FALSE(app::detail::_load_avatar(dir));
  auto& w = start();
  // `findChild` is called directly because a missing label is the expected result here.
  EXPECT_EQ(w.findChild<QLabel*>("avatar_label"), nullptr);

  // With the broken file gone, the picture in `assets` is the first that exists, and a new window
  // shows it at its own size of 4 by 3.
  std::filesystem::remove(dir / "avatar.png");
  delete window.data();
  auto& w2 = start();
  ASSERT_NE(w2.findChild<QLabel*>("avatar_label"), nullptr);
  EXPECT_EQ(child<QLabel>(w2, "avatar_label")->pixmap().size(), QSize(4, 3));
}

// An http or https address in the profile wins, whatever the case of its scheme, even when
// `source` holds a code. Otherwise a code found in `source` gives the link, and without either the
// site's main page opens. The code may stand within other text, but a letter or underscore
// touching it, Cyrillic letters included, rules it out, as does a group of three characters such
// as AB1.
TEST_F(WindowTest, CabinetLink) {
  // Built from the upper-case code, while the sources below spell it in lower or mixed case: the
  // spelling must not change the link.
  const std::string cabinet = profile::cabinet_url_for("KW-AB12-CD34");
  struct Case {
    const char* cabinet_url;
    const char* source;
    std::string opened;
  } cases[] = {
      {"https://cab.example/a/KW-1111-2222", "", "https://cab.example/a/KW-1111-2222"},
      {"HTTP://cab.example/x", "kw-ab12-cd34", "HTTP://cab.example/x"},
      {"", "my code: kw-ab12-cd34, thanks", cabinet},
      {"ftp://cab.example/x", "(KW-ab12-Cd34)", cabinet},
      {"javascript:alert(1)", "", profile::SITE_URL},
      {"", "xkw-ab12-cd34", profile::SITE_URL},
      {"", "kw-ab12-cd34_", profile::SITE_URL},
      {"", "ёKW-AB12-CD34", profile::SITE_URL},
      {"", "KW-AB12-CD34ж", profile::SITE_URL},
      {"", "KW-AB1-CD34", profile::SITE_URL},
      {"", "", profile::SITE_URL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cabinet_url) + " | " + c.source);
    auto p = sample_profile();
    p.cabinet_url = c.cabinet_url;
    p.source = c.source;
    profile::save_profile(p);
    auto& w = start();
    // Forgets what was opened before, so the comparison below proves exactly one opening by this
    // click.
    opener->opened.clear();
    child<QPushButton>(w, "cabinet_button")->click();
    EXPECT_EQ(opener->opened, std::vector<std::string>{c.opened});
    EXPECT_TRUE(dialogs->shown.empty());
    delete window.data();
  }
}

TEST_F(WindowTest, FailedOpeningShowsWhereToGo) {
  auto& w = start();
  opener->succeed = false;
  child<QPushButton>(w, "import_site_button")->click();
  profile::save_profile(sample_profile());
  // The window was started without a profile, so it is handed one directly before the cabinet
  // button is pressed.
  WindowTestAccess::set_profile(w, std::make_shared<const profile::StoredProfile>(sample_profile()));
  child<QPushButton>(w, "cabinet_button")->click();
  ASSERT_EQ(dialogs->shown.size(), 2u);
  EXPECT_EQ(dialogs->shown[0].kind, DialogKind::error);
  EXPECT_EQ(dialogs->shown[0].title, "Orvel VPN");
  EXPECT_EQ(dialogs->shown[0].text, "Не удалось открыть сайт. Перейдите на " + profile::SITE_URL);
  EXPECT_EQ(dialogs->shown[1].text, "Не удалось открыть личный кабинет. Перейдите на " + profile::SITE_URL);
}

// The system's opener: what the platform says, and a line in the log (without the URL, a
// personal link) when the page could not go through the desktop shell.
TEST_F(WindowTest, SystemOpenerLogsWhenThePageMissedTheDesktopShell) {
  struct Case {
    platform::UrlOpenResult result;
    bool logged;
  } cases[] = {
      {{true, ""}, false},
      {{false, ""}, false},
      {{true, "FindWindowSW 0x80004005"}, true},
      {{false, "CLSID_ShellWindows 0x80040154"}, true},
  };
  // The log follows `fallback` and not `opened`: a page that opened with a fallback text is
  // logged, and one that failed without such a text is not.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result.fallback);
    std::vector<std::string> asked;
    auto opener = app::system_url_opener([&](const std::string& url) {
      asked.push_back(url);
      return c.result;
    });
    const std::string before = log_text();
    EXPECT_EQ(opener->open("https://cab.example/a/KW-1111-2222"), c.result.opened);
    EXPECT_EQ(asked, std::vector<std::string>{"https://cab.example/a/KW-1111-2222"});
    // The log keeps growing over the cases, so what was there before the call is cut off.
    const std::string added = log_text().substr(before.size());
    if (c.logged) {
      EXPECT_NE(added.find("Оболочка рабочего стола недоступна (" + c.result.fallback +
                           "): страница открыта с правами программы.\r\n"),
                std::string::npos)
          << added;
      EXPECT_EQ(added.find("KW-1111-2222"), std::string::npos);
    } else {
      EXPECT_EQ(added, "");
    }
  }
}

class AccountWindowTest : public WindowTest {
 protected:
  // The lambda in `services()` captures a copy, so a test sets this before `start()`; a later
  // change affects the next window alone.
  std::optional<platform::AccountMismatch> mismatch;
  app::AppServices services() const override {
    auto s = WindowTest::services();
    s.account_mismatch = [m = mismatch] { return m; };
    return s;
  }
};

// Elevated with an administrator's password: one box and one log line, after the window
// is up; the usual case says nothing.
TEST_F(AccountWindowTest, AnotherAccountIsToldOnceAtStart) {
  mismatch = platform::AccountMismatch{"PC\\Админ", "PC\\ivan"};
  start();
  // Nothing is shown during the start itself; the message waits for the 500 ms timer.
  EXPECT_TRUE(dialogs->shown.empty());
  ASSERT_TRUE(clock->fire(500));
  ASSERT_EQ(dialogs->shown.size(), 1u);
  EXPECT_EQ(dialogs->shown[0].kind, DialogKind::warning);
  EXPECT_EQ(dialogs->shown[0].title, "Orvel VPN");
  EXPECT_EQ(dialogs->shown[0].text,
            "Orvel VPN запущен от имени учётной записи PC\\Админ, а не от вашей (PC\\ivan).\n\n"
            "Доступ и настройки сохраняются в профиле PC\\Админ.");
  EXPECT_EQ(dialogs->shown[0].parent, window.data());
  EXPECT_NE(log_text().find("Программа запущена от имени PC\\Админ, а в сеансе работает PC\\ivan: доступ, "
                            "журнал и системный прокси относятся к PC\\Админ.\r\n"),
            std::string::npos)
      << log_text();
  // The timer is not armed again, so the message cannot come back in this window.
  EXPECT_EQ(clock->armed(500), 0);
  delete window.data();

  mismatch.reset();
  dialogs->shown.clear();
  const std::string before = log_text();
  start();
  ASSERT_TRUE(clock->fire(500));
  EXPECT_TRUE(dialogs->shown.empty());
  // The log still holds the line of the first start, so the search begins where this start's
  // entries do.
  EXPECT_EQ(log_text().find("Программа запущена от имени", before.size()), std::string::npos);
}

TEST_F(WindowTest, NotesOfTheSettingsAndConnectionModeButtons) {
  profile::save_profile(sample_profile());
  auto& w = start();
  child<QPushButton>(w, "telegram_button")->click();
  child<QPushButton>(w, "settings_button")->click();
  ASSERT_EQ(dialogs->shown.size(), 2u);
  EXPECT_EQ(dialogs->shown[0].kind, DialogKind::information);
  EXPECT_EQ(dialogs->shown[0].text, "Сначала нажмите «Подключить».");
  EXPECT_EQ(dialogs->shown[1].title, "Orvel VPN");
  // `rfind` with position 0 tests the beginning of the text, which leaves the rest of the note
  // free to change.
  EXPECT_EQ(dialogs->shown[1].text.rfind("Настройки Orvel VPN\n\nВыберите конкретный сервер", 0), 0u);
  EXPECT_EQ(child<QPushButton>(w, "telegram_button")->text().toStdString(), "Проверить режим подключения");
}

// Ctrl with a key, as a Russian layout reports it: Qt's key is the Cyrillic letter.
bool press_ctrl(QWidget* target, int qt_key, const QString& text) {
  // `sendEvent` delivers at once and takes no ownership, so the event can live on the stack and be
  // asked afterwards whether it was accepted.
  QKeyEvent event(QEvent::KeyPress, qt_key, Qt::ControlModifier, text);
  QApplication::sendEvent(target, &event);
  return event.isAccepted();
}

TEST_F(WindowTest, ClipboardShortcutsByPhysicalKey) {
  auto& w = start();
  w.show();
  QApplication::setActiveWindow(&w);
  child<QPlainTextEdit>(w, "link_text")->setFocus();
  // Activation and focus may arrive through the event loop, so the test waits for them before it
  // sends keys.
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return QApplication::focusWidget() == child<QPlainTextEdit>(w, "link_text"); }));

  QApplication::clipboard()->setText("KW-AB12-CD34");
  press_ctrl(child<QPlainTextEdit>(w, "link_text"), 0x041C,
             QString::fromUtf8("м"));  // Ctrl+V on the Russian layout
  EXPECT_EQ(child<QPlainTextEdit>(w, "link_text")->toPlainText().toStdString(), "KW-AB12-CD34");
  press_ctrl(child<QPlainTextEdit>(w, "link_text"), Qt::Key_V, "v");
  // Exactly two copies, one for each press: a paste handled twice would leave a third.
  EXPECT_EQ(child<QPlainTextEdit>(w, "link_text")->toPlainText().toStdString(), "KW-AB12-CD34KW-AB12-CD34");

  child<QPlainTextEdit>(w, "link_text")->setPlainText("first line\nsecond line");
  press_ctrl(child<QPlainTextEdit>(w, "link_text"), 0x0424, QString::fromUtf8("ф"));  // Ctrl+A
  // Qt separates the lines of a selection with U+2029 instead of a line feed.
  EXPECT_EQ(child<QPlainTextEdit>(w, "link_text")->textCursor().selectedText(),
            QString::fromUtf8("first line\u2029second line"));
  // The cursor ends up behind the last character, at 10 + 1 + 11 = 22.
  EXPECT_EQ(child<QPlainTextEdit>(w, "link_text")->textCursor().position(),
            child<QPlainTextEdit>(w, "link_text")->toPlainText().size());

  // Emptied first, so the text found next can only come from the copy, with ordinary line feeds
  // again.
  QApplication::clipboard()->clear();
  press_ctrl(child<QPlainTextEdit>(w, "link_text"), 0x0421, QString::fromUtf8("с"));  // Ctrl+C
  EXPECT_EQ(QApplication::clipboard()->text(), QString::fromUtf8("first line\nsecond line"));

  // Ч shares its key with X, whose code is 88. The event carries no text, so the letter's key
  // value alone decides; a key without a mapping, such as F5, gives 0.
  EXPECT_EQ(app::detail::_virtual_key_code(QKeyEvent(QEvent::KeyPress, 0x0427, Qt::ControlModifier)), 88);
  EXPECT_EQ(app::detail::_virtual_key_code(QKeyEvent(QEvent::KeyPress, Qt::Key_F5, Qt::ControlModifier)), 0);
}

TEST_F(WindowTest, ExitButtonAndCloseButtonEndTheWindow) {
  child<QPushButton>(start(), "import_exit_button")->click();
  // The window is destroyed in the event loop and not within the click, so the test waits until
  // the pointer is empty before it starts another.
  EXPECT_TRUE(QTest::qWaitFor([&] { return window.isNull(); }));

  profile::save_profile(sample_profile());
  child<QPushButton>(start(), "exit_button")->click();
  EXPECT_TRUE(QTest::qWaitFor([&] { return window.isNull(); }));

  auto& w = start();
  w.show();
  w.close();
  EXPECT_TRUE(QTest::qWaitFor([&] { return window.isNull(); }));
}

}  // namespace
}  // namespace orvelvpn::test
