// The session on its own, with no window at all: the import, a connection through the
// stand-in sing-box and an expired access, read from the values the screens would show.
#include "app/session.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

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

class SessionTest : public WindowTest {
 protected:
  void SetUp() override {
    install_sing_box_standin(base_dir.path());
    for (const char* name : {"/p1", "/p2", "/p3"}) health.on(name, LocalServer::text(204, ""));
    start_over_https(service);
  }

  void TearDown() override {
    if (session && session->controller_connected()) session->controller()->stop();
    session.reset();
    WindowTest::TearDown();
  }

  app::AppServices services() const override {
    auto s = WindowTest::services();
    use_resolver_of(service, s.access);
    quick_local_controller(s.controller, {health.url("/p1"), health.url("/p2"), health.url("/p3")});
    return s;
  }

  app::Session& make_session() {
    session = std::make_unique<app::Session>(services());
    session->_refresh_profile_ui();
    return *session;
  }

  platform::MemoryInternetSettings store;
  platform::ScopedInternetSettings scoped_store{store};
  ScopedEnv trust = TestCa::shared().trust();
  ScopedEnv script{"ORVELVPN_STANDIN_SCRIPT", "io:4096;hang"};
  LocalServer health{LocalServer::Scheme::Https};
  demo::DemoService service;
  std::unique_ptr<app::Session> session;
};

TEST_F(SessionTest, ImportsConnectsAndDisconnectsWithNoWindow) {
  auto& s = make_session();
  auto& v = s.values();
  std::vector<std::string> import_texts;
  v.import_button.observe([&](const app::ButtonState& b) { import_texts.push_back(b.text); });
  EXPECT_FALSE(v.has_profile.get());

  s.import_profile("KW-DEMO-ACTV");
  EXPECT_TRUE(s.importing());
  EXPECT_FALSE(v.import_button.get().enabled);
  s.import_profile("KW-DEMO-ACTV");  // a second press while the first runs does nothing
  ASSERT_TRUE(QTest::qWaitFor([&] { return v.has_profile.get(); }, 10000));
  EXPECT_EQ(service.resolve_count(), 1);
  EXPECT_EQ(import_texts, (std::vector<std::string>{"Сохранить доступ", "Сохраняем...", "Сохранить доступ"}));
  EXPECT_TRUE(v.import_button.get().enabled);
  ASSERT_TRUE(s.current_profile());
  EXPECT_EQ(v.vid_var.get(), s.current_profile()->local_id);
  const auto& choices = v.server_choices.get();
  EXPECT_NE(std::find(choices.begin(), choices.end(), v.server_var.get()), choices.end());

  s.toggle_connection();
  EXPECT_EQ(s.connection_step(), app::ConnectionStep::connecting);
  EXPECT_EQ(v.status_var.get(), "Подключение...");
  EXPECT_EQ(v.connect_button.get().text, "Подключаем...");
  EXPECT_FALSE(v.connect_button.get().enabled);
  ASSERT_TRUE(QTest::qWaitFor([&] { return v.connect_button.get().text == "Отключить"; }, 10000));
  EXPECT_EQ(s.connection_step(), app::ConnectionStep::idle);
  EXPECT_TRUE(v.connect_button.get().enabled);
  EXPECT_TRUE(v.mode_up.get());
  s._tick();
  EXPECT_EQ(v.status_line.get().text, "● Статус: Подключено");
  EXPECT_TRUE(v.status_line.get().connected);

  s.toggle_connection();
  EXPECT_EQ(s.connection_step(), app::ConnectionStep::disconnecting);
  EXPECT_EQ(v.connect_button.get().text, "Отключаем...");
  ASSERT_TRUE(QTest::qWaitFor([&] { return v.connect_button.get().text == "Подключить"; }, 10000));
  EXPECT_EQ(s.connection_step(), app::ConnectionStep::idle);
  EXPECT_FALSE(v.mode_up.get());
  EXPECT_EQ(v.status_var.get(), "Отключено");
  s._tick();
  EXPECT_EQ(v.status_line.get().text, "● Статус: Отключено");
  EXPECT_FALSE(v.status_line.get().connected);
  EXPECT_TRUE(dialogs->shown.empty());
}

TEST_F(SessionTest, AnExpiredAccessIsSaidOnceInABoxOverNothingAndTheChainGoesOn) {
  profile::save_profile(sample_profile());
  auto& s = make_session();
  auto& v = s.values();
  EXPECT_TRUE(v.has_profile.get());
  EXPECT_EQ(v.vid_var.get(), "a1b2c3d4");

  for (int check = 0; check < 2; ++check) s.apply_access_status(Json{{"status", "expired"}});
  EXPECT_EQ(v.status_var.get(), "Доступ истёк");
  EXPECT_EQ(v.error_var.get(), "Подписка истекла. Откройте личный кабинет и продлите доступ.");
  EXPECT_EQ(v.connect_button.get().text, "Подключить");
  ASSERT_EQ(dialogs->shown.size(), 1u);
  EXPECT_EQ(dialogs->shown[0].kind, app::DialogKind::warning);
  EXPECT_EQ(dialogs->shown[0].parent, nullptr);
  EXPECT_EQ(clock->armed(300000), 2);

  s.apply_access_status(Json{{"status", "active"}});
  EXPECT_EQ(v.error_var.get(), "");
  EXPECT_EQ(clock->armed(300000), 3);
}

}  // namespace
}  // namespace orvelvpn::test
