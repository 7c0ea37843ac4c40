// The update bar against a local manifest and archive server.
#include <openssl/evp.h>

#include <QApplication>
#include <atomic>
#include <chrono>

#include "demo_service.hpp"
#include "platform/memory_internet_settings.hpp"
#include "secure_demo.hpp"
#include "support/local_server.hpp"
#include "support/powershell_standin.hpp"
#include "support/test_ca.hpp"
#include "window_fixture.hpp"

namespace orvelvpn::test {
namespace {

using namespace std::chrono_literals;

// Only the checksum has to match: these tests go as far as handing the archive to the script and
// never unpack it.
const std::string ARCHIVE = "PK\x03\x04 not much of an archive";

// Writes each byte as two lowercase digits, high half first: 0xAF gives 10 and 15, so "af". The
// buffer has room for the largest digest, but only the 32 bytes that EVP_Digest reports in size
// are read, which makes 64 characters.
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < size; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

class UpdateFlowTest : public WindowTest {
 protected:
  void SetUp() override {
    powershell.install();
    server.on("/manifest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex);
      res.set_content(manifest, "application/json");
    });
    server.on("/good.zip", LocalServer::text(200, ARCHIVE, "application/zip"));
    // Held until the test lets go, then missing: a download the test can watch fail.
    server.on("/gated.zip", [this](const httplib::Request&, httplib::Response& res) {
      // Looks at the gate every 10 ms. The stop signal ends the wait as well, so a test that fails
      // before opening the gate does not leave the server stuck on this request.
      while (!release_gate && server.stop_signal().sleep(10ms)) {
      }
      res.status = 404;
    });
  }

  void offer(const std::string& version, const std::string& archive) {
    std::lock_guard lock(mutex);
    // The checksum is that of ARCHIVE whatever the path. For /gated.zip it never matters, since
    // that download ends in a 404.
    manifest = R"({"version": ")" + version + R"(", "url": ")" + server.localhost_url(archive) +
               R"(", "sha256": ")" + sha256_hex(ARCHIVE) + R"("})";
  }

  // The returned reference is good only while the window lives. A successful installation deletes
  // the window, so after that a test may look only at window.isNull(), started, the dialogs and
  // the log.
  app::OrvelVPNApp& start_window(bool installed = true) {
    app::AppServices s = services();
    s.installed_build = installed;
    s.update.manifest_urls = {server.localhost_url("/manifest.json")};
    s.update.own_hosts = {};
    s.update.ca_bundle = TestCa::shared().ca_cert();
    s.update.temp_dir = temp.path();
    use_resolver_of(demo, s.access);
    // The command is only recorded, so no installation runs and its arguments can be examined.
    s.start_detached = [this](const std::vector<std::string>& args) { started.push_back(args); };
    window = new app::OrvelVPNApp(nullptr, s);
    return *window;
  }

  // Runs the update check and waits until it has asked for the manifest, ended and what it
  // posted has run; workers that ran before it (a download held up) go on.
  void run_check(int delay_ms) {
    const long busy = running_workers(*window);
    const auto before = server.request_count();
    ASSERT_TRUE(clock->fire(delay_ms));
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.request_count() > before; }, 10000));
    ASSERT_TRUE(workers_settled(*window, busy));
  }

  // Runs the update check and waits for the offer it brings.
  void run_check_until_offered(int delay_ms, const std::string& version) {
    ASSERT_TRUE(clock->fire(delay_ms));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return bar_text() == "Доступна версия " + version + " → Обновить сейчас"; }, 10000));
  }

  std::string bar_text() const { return child<QPushButton>(*window, "update_button")->text().toStdString(); }

  // Counts occurrences of a piece of text, not whole lines, so a caller may pass just the fixed
  // start of a message whose end varies.
  std::size_t log_count(const std::string& line) const {
    const std::string text = log_text();
    std::size_t n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  }

  // Must stand before scoped_store, which is built on it and is destroyed first.
  platform::MemoryInternetSettings store;
  platform::ScopedInternetSettings scoped_store{store};
  TempDir temp;
  // Where the program looks for PowerShell: here a file that is never run.
  test::PowerShellStandIn powershell;
  LocalServer server{LocalServer::Scheme::Https};
  demo::DemoService demo;
  std::mutex mutex;
  std::string manifest;
  std::atomic<bool> release_gate{false};
  std::vector<std::vector<std::string>> started;
};

TEST_F(UpdateFlowTest, DevelopmentBuildNeverShowsTheBar) {
  offer("1.0.59", "/good.zip");
  auto& w = start_window(false);
  ASSERT_TRUE(clock->fire(1500));
  ASSERT_TRUE(workers_settled(w));
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_TRUE(child<QFrame>(w, "update_frame")->isHidden());
  EXPECT_TRUE(clock->fire(3600000));
}

// Every state of the bar in one run: hidden, offered, downloading, failed, offered anew,
// and the program closing for the installation.
TEST_F(UpdateFlowTest, TheBarThroughItsStates) {
  // The gated archive holds the downloading state for as long as the test needs to look at it.
  offer("1.0.59", "/gated.zip");
  auto& w = start_window();
  EXPECT_TRUE(child<QFrame>(w, "update_frame")->isHidden());
  EXPECT_EQ(bar_text(), "");

  run_check_until_offered(1500, "1.0.59");
  EXPECT_FALSE(child<QFrame>(w, "update_frame")->isHidden());
  EXPECT_TRUE(child<QPushButton>(w, "update_button")->isEnabled());

  QTest::mouseClick(child<QPushButton>(w, "update_button"), Qt::LeftButton);
  // Checked without running the event loop: the click handler itself changes the text and disables
  // the button, which leaves no moment for a second click.
  EXPECT_EQ(bar_text(), "Скачиваю обновление...");
  EXPECT_FALSE(child<QPushButton>(w, "update_button")->isEnabled());

  // The hourly check finds the same build again: nothing changes, no second offer.
  run_check(3600000);
  EXPECT_EQ(bar_text(), "Скачиваю обновление...");
  EXPECT_FALSE(child<QPushButton>(w, "update_button")->isEnabled());
  EXPECT_EQ(log_count("Доступно обновление Orvel VPN 1.0.59."), 1u);

  // The held request now ends in a 404, which turns the download into a failure.
  release_gate = true;
  ASSERT_TRUE(QTest::qWaitFor([&] { return bar_text() == "Повторить обновление"; }, 10000));
  EXPECT_TRUE(child<QPushButton>(w, "update_button")->isEnabled());
  ASSERT_EQ(dialogs->shown.size(), 1u);
  EXPECT_EQ(dialogs->shown[0].kind, app::DialogKind::error);
  // rfind with position 0 tests for a prefix; the cause that follows it is left open.
  EXPECT_EQ(
      dialogs->shown[0].text.rfind("Не удалось установить обновление.\n\nНе удалось скачать обновление: ", 0),
      0u);
  EXPECT_EQ(log_count("Не удалось обновить приложение: Не удалось скачать обновление: "), 1u);

  // A newer build while the failed state shows: offered with the button enabled, and the
  // button now installs it.
  offer("1.0.60", "/good.zip");
  run_check_until_offered(3600000, "1.0.60");
  EXPECT_TRUE(child<QPushButton>(w, "update_button")->isEnabled());

  QTest::mouseClick(child<QPushButton>(w, "update_button"), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return window.isNull(); }, 10000));
  ASSERT_EQ(started.size(), 1u);
  // The script's path is the last argument of the recorded command.
  const std::string script = started[0].back();
  EXPECT_EQ(std::filesystem::path(script).filename(), "OrvelVPN-apply-update.ps1");
  EXPECT_NE(read_file(script).find("OrvelVPN-update-1.0.60.zip"), std::string::npos);
  // The checksum the download verified goes with it, for the script to check once more.
  EXPECT_NE(read_file(script).find("\r\n$ZipSha256 = '" + sha256_hex(ARCHIVE) + "'\r\n"), std::string::npos);
  // The first of the two is the error from the failed download above.
  ASSERT_EQ(dialogs->shown.size(), 2u);
  EXPECT_EQ(dialogs->shown[1].kind, app::DialogKind::information);
  EXPECT_EQ(dialogs->shown[1].text,
            "Обновление скачано. Приложение сейчас закроется, обновится и запустится снова.");
  EXPECT_EQ(log_count("Запускаю установку обновления 1.0.60."), 1u);
}

TEST_F(UpdateFlowTest, ScriptThatCannotStartLeavesTheButtonReadyToRetry) {
  offer("1.0.59", "/good.zip");
  // Without PowerShell the download still succeeds and only the last step fails. That is why the
  // log below holds both the line announcing the installation and the failure.
  powershell.remove();
  auto& w = start_window();
  run_check_until_offered(1500, "1.0.59");
  QTest::mouseClick(child<QPushButton>(w, "update_button"), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return bar_text() == "Повторить обновление"; }, 10000));
  EXPECT_TRUE(child<QPushButton>(w, "update_button")->isEnabled());
  EXPECT_FALSE(window.isNull());
  ASSERT_EQ(dialogs->shown.size(), 1u);
  const std::string reason = "Не удалось запустить установку обновления: powershell.exe не найден";
  EXPECT_EQ(dialogs->shown[0].text, "Не удалось установить обновление.\n\n" + reason);
  EXPECT_EQ(log_count("Запускаю установку обновления 1.0.59."), 1u);
  EXPECT_EQ(log_count("Не удалось обновить приложение: " + reason), 1u);

  // Pressed again once PowerShell is there, the same build installs.
  powershell.install();
  QTest::mouseClick(child<QPushButton>(w, "update_button"), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return window.isNull(); }, 10000));
  // One entry after two attempts: the failed one never got as far as starting a process.
  EXPECT_EQ(started.size(), 1u);
}

TEST_F(UpdateFlowTest, BarAboveTheImportScreenStaysAboveTheMainScreen) {
  // Has to come before start_window, which copies the service's address into the window's options.
  // Only this test imports a profile, so only it needs the service running.
  start_over_https(demo);
  offer("1.0.59", "/good.zip");
  auto& w = start_window();
  // isVisible() is true only inside a shown window, and the layout gives real positions only then.
  // The other tests never show theirs and ask isHidden() instead.
  w.show();
  run_check_until_offered(1500, "1.0.59");
  ASSERT_FALSE(child<QFrame>(w, "update_frame")->isHidden());
  ASSERT_TRUE(child<QFrame>(w, "import_frame")->isVisible());
  // QRect::bottom() is top + height - 1, so frames that touch still pass: one at 40 with height 30
  // ends at 69, and the next starts at 70.
  EXPECT_LE(child<QFrame>(w, "update_frame")->geometry().bottom(),
            child<QFrame>(w, "import_frame")->geometry().top());

  child<QPlainTextEdit>(w, "link_text")->setPlainText("KW-DEMO-ACTV");
  QTest::mouseClick(child<QPushButton>(w, "import_button"), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return child<QFrame>(w, "main_frame")->isVisible(); }, 10000));
  // Lets the pending layout work finish after the change of screens, before positions are read.
  QApplication::processEvents();
  EXPECT_TRUE(child<QFrame>(w, "update_frame")->isVisible());
  EXPECT_LE(child<QFrame>(w, "update_frame")->geometry().bottom(),
            child<QFrame>(w, "main_frame")->geometry().top());
  EXPECT_GE(child<QFrame>(w, "update_frame")->geometry().top(),
            child<QWidget>(w, "header")->geometry().bottom());
}

}  // namespace
}  // namespace orvelvpn::test
