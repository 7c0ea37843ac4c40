#include <QApplication>
#include <QDialog>
#include <QTimer>
#include <thread>

#include "app/single_instance.hpp"
#include "platform/memory_internet_settings.hpp"
#include "profile/data_files.hpp"
#include "support/local_server.hpp"
#include "support/sing_box_standin.hpp"
#include "window_fixture.hpp"

namespace orvelvpn::test {
namespace {

using namespace std::chrono_literals;

// A tunnel really up: the stand-in sing-box runs and the health probes answer on loopback.
class RunningTunnelTest : public WindowTest {
 protected:
  void SetUp() override {
    install_sing_box_standin(base_dir.path());
    for (const char* path : {"/a", "/b", "/c"}) health.on(path, LocalServer::text(204, ""));
  }

  app::AppServices services_with_tunnel() const {
    app::AppServices s = services();
    auto& o = s.controller;
    o.settle_wait = 0ms;
    o.early_exit_wait = 50ms;
    o.tun_wait = 50ms;
    o.terminate_wait = 2s;
    o.kill_wait = 2s;
    o.default_health_urls = {health.url("/a"), health.url("/b"), health.url("/c")};
    o.russia_health_urls = o.default_health_urls;
    o.health_timeout = 2s;
    return s;
  }

  std::shared_ptr<platform::Process> connect(app::OrvelVPNApp& w) {
    w.controller()->start(sample_profile(), std::vector<int>{0}, "Германия");
    EXPECT_TRUE(w.controller()->connected());
    return w.controller()->process();
  }

  LocalServer health;
  ScopedEnv script{"ORVELVPN_STANDIN_SCRIPT", std::string("hang")};
  platform::MemoryInternetSettings store;
  platform::ScopedInternetSettings scoped_store{store};
};

TEST_F(RunningTunnelTest, CloseButtonAndExitRequestStopTheTunnelFirst) {
  profile::save_profile(sample_profile());
  {
    window = new app::OrvelVPNApp(nullptr, services_with_tunnel());
    auto process = connect(*window);
    window->show();
    window->close();
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.isNull(); }));
    EXPECT_FALSE(process->running());
  }
  {
    app::InstanceSocket socket = app::bind_instance_socket(0);
    ASSERT_TRUE(socket);
    const int port = socket->port();
    window = new app::OrvelVPNApp(std::move(socket), services_with_tunnel());
    auto process = connect(*window);
    app::request_existing_instance_exit(port);
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.isNull(); }, 5000));
    EXPECT_FALSE(process->running());
  }
}

// An exit request that arrives while a real message box is open (the connection failure's,
// say) runs inside the box's own event loop. The box closes, the code that waited on it
// returns to a window that still exists, and the window goes after that.
TEST_F(WindowTest, AnExitWhileARealBoxIsOpenClosesTheBoxBeforeTheWindow) {
  app::AppServices s = services();
  const std::shared_ptr<app::Dialogs> real = app::message_box_dialogs();
  s.dialogs = real;
  app::InstanceSocket socket = app::bind_instance_socket(0);
  ASSERT_TRUE(socket);
  const int port = socket->port();
  window = new app::OrvelVPNApp(std::move(socket), s);
  window->show();
  // A regression would leave the box waiting for a click: close it after a while instead.
  QTimer rescue;
  rescue.setSingleShot(true);
  QObject::connect(&rescue, &QTimer::timeout, [] {
    if (auto* box = qobject_cast<QDialog*>(QApplication::activeModalWidget())) box->reject();
  });
  rescue.start(10000);

  std::thread newer([port] {
    std::this_thread::sleep_for(100ms);
    app::request_existing_instance_exit(port);
  });
  real->show(window.data(), app::DialogKind::error, "Orvel VPN", "Не удалось подключиться");
  EXPECT_TRUE(rescue.isActive()) << "the box stayed open after the exit request";
  ASSERT_FALSE(window.isNull()) << "the window went while its box was still open";
  EXPECT_FALSE(real->waiting());
  EXPECT_TRUE(QTest::qWaitFor([&] { return window.isNull(); }, 5000));
  newer.join();
}

}  // namespace
}  // namespace orvelvpn::test
