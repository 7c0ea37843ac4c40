#pragma once

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "app/orvelvpn_app.hpp"
#include "profile/records.hpp"
#include "support/fake_clock.hpp"
#include "support/sample_profile.hpp"
#include "support/temp_dir.hpp"
#include "support/window_access.hpp"

namespace orvelvpn::test {

struct ShownBox {
  app::DialogKind kind;
  std::string title;
  std::string text;
  QWidget* parent = nullptr;
};

class FakeDialogs final : public app::Dialogs {
 public:
  void show(QWidget* parent, app::DialogKind kind, const std::string& title,
            const std::string& text) override {
    shown.push_back({kind, title, text, parent});
  }
  // Answers from answers in turn, then no.
  bool ask(QWidget* parent, const std::string& title, const std::string& text) override {
    asked.push_back({app::DialogKind::question, title, text, parent});
    if (answers.empty()) return false;
    bool answer = answers.front();
    answers.pop_front();
    return answer;
  }
  std::vector<ShownBox> shown;
  std::vector<ShownBox> asked;
  std::deque<bool> answers;
};

class FakeUrlOpener final : public app::UrlOpener {
 public:
  bool open(const std::string& url) override {
    opened.push_back(url);
    return succeed;
  }
  std::vector<std::string> opened;
  bool succeed = true;
};

// A window on a fresh user profile with fake dialogs, URL opener and clock.
class WindowTest : public ::testing::Test {
 protected:
  TempProfile home;
  std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
  std::shared_ptr<FakeUrlOpener> opener = std::make_shared<FakeUrlOpener>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  TempDir base_dir;
  QPointer<app::OrvelVPNApp> window;

  virtual app::AppServices services() const {
    app::AppServices s;
    s.dialogs = dialogs;
    s.url_opener = opener;
    s.clock = clock;
    s.installed_build = false;
    s.base_dir = base_dir.path();
    // Nothing leaves loopback: tests that need the access service, the probes or a report
    // endpoint point these at their own local servers.
    s.access.resolve_urls = {};
    s.controller.default_health_urls = {};
    s.controller.russia_health_urls = {};
    s.report_endpoints = {};
    return s;
  }

  app::OrvelVPNApp& start(app::InstanceSocket socket = nullptr) {
    window = new app::OrvelVPNApp(std::move(socket), services());
    return *window;
  }

  void TearDown() override {
    if (!window) return;
    // A test that failed while connected leaves no sing-box behind.
    if (window->controller()->connected()) {
      try {
        window->controller()->stop();
      } catch (const std::exception&) {
      }
    }
    delete window.data();
  }

  std::string log_text() const;
  std::filesystem::path app_dir() const;
};

// A controller that waits only as long as the stand-in sing-box needs and asks these local
// probes, for every country.
void quick_local_controller(engine::ControllerOptions& controller, std::vector<std::string> probes);

// The text of a label or a button.
std::string text_of(const QWidget* widget);

// The text colour the window's style sheet gives the widget now ("#rrggbb").
std::string colour_of(const QWidget* widget);

// Ticks the connected window until both byte counters have left "0 Б"; false after 5 s.
bool counters_grow(app::OrvelVPNApp& window);

// How many workers of the window run: each holds the window's poster until it has posted
// its outcome.
long running_workers(const app::OrvelVPNApp& window);

// Waits, running no event of the UI thread, until at most `left` workers of the window run
// (those the test holds up): the others have posted their outcomes. False after 10 s.
bool workers_posted(const app::OrvelVPNApp& window, long left = 0);

// Waits as workers_posted does, then until what they posted has run: a task queued on the
// window behind their posts has run and started no worker. Then "nothing happened" is a
// finding. False after 10 s.
bool workers_settled(app::OrvelVPNApp& window, long left = 0);

}  // namespace orvelvpn::test
