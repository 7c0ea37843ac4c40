#pragma once

#include <QPixmap>
#include <QWidget>
#include <atomic>
#include <memory>
#include <optional>
#include <string_view>

#include "app/services.hpp"
#include "app/session.hpp"
#include "app/single_instance.hpp"
#include "app/ui_tasks.hpp"
#include "engine/controller.hpp"
#include "profile/records.hpp"

class QKeyEvent;

namespace orvelvpn::test {
struct WindowTestAccess;
}

namespace orvelvpn::app {

using report::ReportContext;
using report::ReportError;

class ImportScreen;
class MainScreen;
class UpdateBar;

// The main window: the header, the update bar and the two screens over the session, which
// holds the state and runs the workflows. Everything here runs on the UI thread unless a
// comment says otherwise.
class OrvelVPNApp : public QWidget {
 public:
  explicit OrvelVPNApp(InstanceSocket instance_socket = nullptr, AppServices services = AppServices());
  ~OrvelVPNApp() override;

  Session& session() const { return *session_; }
  // The tunnel; shared with the workers that start and stop it, and with main, which stops
  // it once more after the window is gone.
  std::shared_ptr<engine::SingBoxController> controller() const { return session_->controller(); }
  // The current access (UI thread).
  std::shared_ptr<const profile::StoredProfile> current_profile() const {
    return session_->current_profile();
  }
  static void add_log(std::string_view line) noexcept;

  const AppServices& services() const { return session_->services(); }
  // Queues a task on the UI thread; safe from any thread, dropped once the window is gone.
  std::shared_ptr<UiPoster> poster() const { return session_->poster(); }

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Tests and the screenshot tool reach the state and the steps no widget shows.
  friend struct test::WindowTestAccess;

  // --- single instance, exit ---
  void _start_instance_listener();
  void bring_to_front();
  void on_close();
  void exit_app();

  // --- widgets, screens and the static actions ---
  void _build_ui();
  void _install_shortcuts();
  bool _control_shortcut(QKeyEvent* event);
  // The import button: the link box's text to the session.
  void import_profile();
  void show_settings();
  void configure_telegram_proxy();
  void open_site();
  void open_cabinet();

  std::optional<QPixmap> avatar_image_;
  // Destroyed first, while the screens bound to its values still exist.
  std::unique_ptr<Session> session_;
  // Shared with the listener worker, which may outlive the window.
  std::shared_ptr<std::atomic<bool>> exiting_ = std::make_shared<std::atomic<bool>>(false);
  InstanceSocket instance_server_;

  // The bars and screens (built by _build_ui), which own their widgets; each widget has an
  // object name (tests and the window probe find it so).
  UpdateBar* update_bar_ = nullptr;
  ImportScreen* import_screen_ = nullptr;
  MainScreen* main_screen_ = nullptr;
  bool destroying_ = false;
};

}  // namespace orvelvpn::app
