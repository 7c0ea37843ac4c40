// The application object: its fields, the constructor's order of start, the single-instance
// listener, bringing the window to the front and the orderly exit.
#include "app/orvelvpn_app.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QPointer>
#include <QTimer>
#include <atomic>
#include <iostream>
#include <memory>
#include <thread>

#include "app/app_log.hpp"
#include "app/constants.hpp"
#include "app/window_internal.hpp"

namespace orvelvpn::app {

OrvelVPNApp::OrvelVPNApp(InstanceSocket instance_socket, AppServices services) : QWidget(nullptr) {
  // Title, size and the dark palette before any widget exists, so none is built in the light
  // default look.
  setWindowTitle(QString::fromUtf8(APP_TITLE));
  setFixedSize(520, 630);
  setPalette(detail::_dark_palette());
  setAutoFillBackground(true);
  setStyleSheet(detail::_window_style_sheet());

  // The data directory, the stored access, the settings and the controller: the state the
  // widgets show is in place before they are built and bound to it.
  avatar_image_.reset();
  session_ = std::make_unique<Session>(std::move(services));
  session_->set_dialog_parent(this);
  session_->set_exit([this] { exit_app(); });
  exiting_->store(false);
  instance_server_ = std::move(instance_socket);

  // The widgets, the screen that fits the stored access and the first tick, so the window is
  // complete when it is first shown.
  _build_ui();
  _install_shortcuts();
  session_->_refresh_profile_ui();
  session_->_tick();

  session_->arm_start_timers();
  // The close button needs nothing here: closeEvent goes to on_close. From now on a newer
  // instance can ask this one to exit; a system proxy left by a crash is cleared once the
  // window is up.
  _start_instance_listener();
  session_->arm_start_checks();
}

OrvelVPNApp::~OrvelVPNApp() {
  session_.reset();
  exiting_->store(true);
  if (instance_server_) {
    instance_server_->close();
    instance_server_.reset();
  }
}

void OrvelVPNApp::add_log(std::string_view line) noexcept { app::add_log(line); }

void OrvelVPNApp::_start_instance_listener() {
  if (!instance_server_) return;
  std::thread([server = instance_server_, exiting = exiting_, poster = session_->poster(),
               self = QPointer<OrvelVPNApp>(this)] {
    auto readers = std::make_shared<std::atomic<int>>(0);
    // Once, from a connection of our own: no client can make the system look as if it
    // listed no owners.
    const bool owners_listed = platform::connection_owners_listed();
    while (!exiting->load()) {
      std::optional<platform::TcpConnection> connection;
      try {
        connection = server->accept();
      } catch (...) {
      }
      if (!connection) return;  // the socket was closed (exit_app) or failed
      // At once, while the peer's end is surely still open and listed.
      const platform::PeerOwner owner = platform::peer_owner(*connection, owners_listed);
      if (readers->fetch_add(1) >= MAX_INSTANCE_READERS) {
        readers->fetch_sub(1);
        continue;  // closed unread
      }
      // Each on its own thread: a client that stays silent holds up no other.
      try {
        std::thread([connection = std::move(*connection), owner, readers, poster, self]() mutable {
          const bool exit_request = detail::_read_instance_request(
              connection, owner, [](const std::string& line) { app::add_log(line); });
          connection.close();
          readers->fetch_sub(1);
          poster->post([self, exit_request] {
            if (!self) return;
            if (exit_request) {
              self->exit_app();
            } else {
              self->bring_to_front();
            }
          });
        }).detach();
      } catch (...) {
        readers->fetch_sub(1);  // no thread to be had: the connection goes unread
      }
    }
  }).detach();
}

void OrvelVPNApp::bring_to_front() {
  if (isMinimized() || isHidden()) show();
  showNormal();
  raise();
  setWindowFlag(Qt::WindowStaysOnTopHint, true);
  show();
  services().clock->single_shot(this, STAY_ON_TOP_PULSE, [this] {
    setWindowFlag(Qt::WindowStaysOnTopHint, false);
    show();
  });
  activateWindow();
  setFocus(Qt::ActiveWindowFocusReason);
}

void OrvelVPNApp::closeEvent(QCloseEvent* event) {
  // The window goes away through exit_app only, so the tunnel is stopped first.
  event->ignore();
  run_ui_task([this] { on_close(); });
}

void OrvelVPNApp::on_close() { exit_app(); }

void OrvelVPNApp::exit_app() {
  if (destroying_) return;
  exiting_->store(true);
  if (instance_server_) {
    instance_server_->close();
    instance_server_.reset();
  }
  if (services().dialogs && services().dialogs->waiting()) {
    // An exit request or a background task that arrives while a box is open runs inside the
    // box's own event loop: deleting the window now would pull it from under the box and from
    // the code that waits on the box. The boxes close first, and the window goes once their
    // loops have returned.
    for (int open = 0; open < 8; ++open) {
      auto* box = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      if (!box) break;
      box->reject();
    }
    QTimer::singleShot(20, this, [this] { exit_app(); });
    return;
  }
  if (controller()->connected()) {
    // A failing proxy restore must not keep the window from closing.
    try {
      controller()->stop();
    } catch (const std::exception& e) {
      std::cerr << "stop: " << e.what() << std::endl;
    }
  }
  destroying_ = true;
  hide();
  deleteLater();
}

}  // namespace orvelvpn::app
