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

}  // namespace
}  // namespace orvelvpn::test
