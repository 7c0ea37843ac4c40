// Takes the README's pictures of both screens from the real window on the offscreen
// platform: screenshots OUTPUT_DIR.
#include <QApplication>
#include <QPixmap>
#include <QStyleFactory>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "app/orvelvpn_app.hpp"
#include "profile/data_files.hpp"

namespace {

using namespace orvelvpn;

// Timers never fire: the pictures show the window as it stands right after start.
class StillClock final : public app::Clock {
 public:
  void single_shot(QObject*, std::chrono::milliseconds, std::function<void()>) override {}
};

bool shoot(const std::filesystem::path& file) {
  app::AppServices services;
  services.clock = std::make_shared<StillClock>();
  services.installed_build = false;
  auto* window = new app::OrvelVPNApp(nullptr, services);
  window->show();
  QApplication::processEvents();
  const bool ok = window->grab().save(QString::fromStdString(file.string()), "PNG");
  delete window;
  if (ok) std::cout << "wrote " << file.string() << "\n";
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: screenshots OUTPUT_DIR\n";
    return 2;
  }
  const std::filesystem::path out = std::filesystem::absolute(argv[1]);
  std::filesystem::create_directories(out);

  // A throwaway user profile, so the pictures never show or touch the real data directory.
  char home_template[] = "/tmp/orvelvpn-screenshots-XXXXXX";
  if (!::mkdtemp(home_template)) return 1;
  ::setenv("USERPROFILE", home_template, 1);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);

  QApplication application(argc, argv);
  if (QStyle* fusion = QStyleFactory::create("Fusion")) QApplication::setStyle(fusion);

  bool ok = shoot(out / "screenshot-import.png");

  profile::StoredProfile sample;
  sample.local_id = "3f9a1c2e";
  sample.source = "KW-7Q2M-X9TB";
  profile::VlessProfile tunnel;
  tunnel.name = "Germany 1";
  tunnel.uuid = "00000000-0000-4000-8000-000000000000";
  tunnel.server = "de1.orvelvpn.example";
  tunnel.security = "tls";
  tunnel.transport = "ws";
  tunnel.sni = tunnel.ws_host = tunnel.server;
  tunnel.ws_path = "/ws";
  sample.profiles.push_back(tunnel);
  profile::save_profile(sample);
  ok = shoot(out / "screenshot-main.png") && ok;

  std::filesystem::remove_all(home_template);
  return ok ? 0 : 1;
}
