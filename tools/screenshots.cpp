// Takes the README's pictures from the real window on the offscreen platform:
//   screenshots OUTPUT_DIR STANDIN
// The import screen, the main screen connected through STANDIN (the stand-in sing-box) to
// the demo access service on loopback, the main screen with the update bar, and the main
// screen after sing-box ended at once.
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <thread>

#include "app/application_setup.hpp"
#include "app/orvelvpn_app.hpp"
#include "demo_service.hpp"
#include "profile/data_files.hpp"
#include "support/window_access.hpp"

namespace {

using namespace orvelvpn;
using test::child;
using test::WindowTestAccess;
using namespace std::chrono_literals;

// Timers never fire: the pictures show the window as it stands, ticked by hand.
class StillClock final : public app::Clock {
 public:
  void single_shot(QObject*, std::chrono::milliseconds, std::function<void()>) override {}
};

// A window that shows no box: on the offscreen platform nobody could close it.
class SilentDialogs final : public app::Dialogs {
 public:
  void show(QWidget*, app::DialogKind, const std::string&, const std::string& text) override {
    std::cerr << "box: " << text << "\n";
  }
  bool ask(QWidget*, const std::string&, const std::string&) override { return false; }
};

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > limit.count()) return false;
    QApplication::processEvents();
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bool save(app::OrvelVPNApp& window, const std::filesystem::path& file) {
  QApplication::processEvents();
  const bool ok = window.grab().save(QString::fromStdString(file.string()), "PNG");
  if (ok) std::cout << "wrote " << file.string() << "\n";
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: screenshots OUTPUT_DIR STANDIN CERT_DIR\n";
    return 2;
  }
  const std::filesystem::path out = std::filesystem::absolute(argv[1]);
  std::filesystem::create_directories(out);

  // A throwaway user profile, so the pictures never show or touch the real data directory.
  char home_template[] = "/tmp/orvelvpn-screenshots-XXXXXX";
  if (!::mkdtemp(home_template)) return 1;
  const std::filesystem::path home = home_template;
  ::setenv("USERPROFILE", home_template, 1);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  std::ofstream(home / ".orvelvpn-internet-settings.json") << "{}";
  const std::filesystem::path base = home / "base";
  std::filesystem::create_directories(base);
  std::filesystem::copy_file(argv[2], base / "sing-box");
  std::filesystem::permissions(base / "sing-box", std::filesystem::perms::owner_all);
  // The picture the build rendered, where the package puts it: beside the program.
  std::filesystem::copy_file(ORVELVPN_AVATAR_PNG, base / "avatar.png");
  std::string script;
  for (int i = 0; i < 600; ++i) script += "io:150000;sleep:100;";
  ::setenv("ORVELVPN_STANDIN_SCRIPT", (script + "hang").c_str(), 1);

  // The resolver is asked over HTTPS only; scripts/demo-certs made the certificates.
  const std::filesystem::path certs = std::filesystem::absolute(argv[3]);
  ::setenv("SSL_CERT_FILE", (certs / "ca.pem").c_str(), 1);
  demo::DemoService service;
  service.start(0, {(certs / "server.pem").string(), (certs / "server.key").string()});
  const std::string demo = service.base_url();

  QApplication application(argc, argv);
  app::setup_application(application);

  app::AppServices services;
  services.clock = std::make_shared<StillClock>();
  services.dialogs = std::make_shared<SilentDialogs>();
  services.installed_build = false;
  services.base_dir = base;
  services.access.resolve_urls = {demo + "/api/access/resolve"};
  services.access.ca_bundle = certs / "ca.pem";
  services.controller.default_health_urls = {demo + "/health/1", demo + "/health/2", demo + "/health/3"};
  services.controller.russia_health_urls = services.controller.default_health_urls;
  services.report_endpoints = {};

  bool ok = true;
  {
    app::OrvelVPNApp window(nullptr, services);
    window.show();
    ok = save(window, out / "screenshot-import.png") && ok;
  }

  profile::save_profile(profile::import_input("KW-DEMO-ACTV", services.access));
  {
    app::OrvelVPNApp window(nullptr, services);
    window.show();
    child<QPushButton>(window, "connect_button")->click();
    const bool connected = wait_for(
        [&] {
          return child<QPushButton>(window, "connect_button")->text() == QString::fromUtf8("Отключить");
        },
        20s);
    if (!connected) std::cerr << "the connection did not come up\n";
    // A few seconds of traffic, so the counters show something.
    wait_for([] { return false; }, 2500ms);
    WindowTestAccess::tick(window);
    ok = connected && save(window, out / "screenshot-connected.png") && ok;
    window.controller()->stop();
  }

  {
    app::OrvelVPNApp window(nullptr, services);
    window.show();
    // What an offer of a newer build looks like.
    updater::UpdateInfo offer;
    offer.version = "1.0.59";
    WindowTestAccess::prompt_update(window, offer);
    ok = save(window, out / "screenshot-update.png") && ok;
  }

  {
    // sing-box ends at once: the error line under the row of links tells why.
    ::setenv("ORVELVPN_STANDIN_SCRIPT", "exit:137", 1);
    app::OrvelVPNApp window(nullptr, services);
    window.show();
    child<QPushButton>(window, "connect_button")->click();
    const bool failed = wait_for(
        [&] {
          return !WindowTestAccess::connecting(window) &&
                 !child<QLabel>(window, "error_label")->text().isEmpty();
        },
        20s);
    if (!failed) std::cerr << "the connection did not fail\n";
    WindowTestAccess::tick(window);
    ok = failed && save(window, out / "screenshot-failed.png") && ok;
  }

  service.stop();
  std::filesystem::remove_all(home);
  return ok ? 0 : 1;
}
