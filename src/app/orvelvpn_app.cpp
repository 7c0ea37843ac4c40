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
#include "app/country.hpp"
#include "app/window_internal.hpp"
#include "engine/tunnel_client.hpp"
#include "profile/data_files.hpp"
#include "proxy/system_proxy.hpp"

namespace orvelvpn::app {
namespace {

// A setting taken as a flag the way a loosely typed file means it.
bool truthy(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<long long>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return false;
}

std::string chosen_server(const Json& settings) {
  auto it = settings.find("server");
  if (it != settings.end() && it->is_string()) {
    const auto& server = it->get_ref<const std::string&>();
    for (const auto& choice : COUNTRY_CHOICES) {
      if (server == choice) return server;
    }
  }
  return std::string(COUNTRY_CHOICES.front());
}

}  // namespace

OrvelVPNApp::OrvelVPNApp(InstanceSocket instance_socket, AppServices services)
    : QWidget(nullptr), services_(std::move(services)), poster_(std::make_shared<UiPoster>(this)) {
  // Title, size and the dark palette before any widget exists, so none is built in the light
  // default look.
  setWindowTitle(QString::fromUtf8(APP_TITLE));
  setFixedSize(520, 630);
  setPalette(detail::_dark_palette());
  setAutoFillBackground(true);

  // Every file below is read from or written to the data directory.
  profile::ensure_dirs();

  // The state the widgets show is in place before they are built and bound to it.
  avatar_image_.reset();
  if (auto loaded = profile::load_profile()) {
    set_profile(std::make_shared<const profile::StoredProfile>(std::move(*loaded)));
  }
  settings_data_ = profile::load_settings();
  {
    engine::ControllerOptions options = services_.controller;
    if (!options.base_dir) options.base_dir = services_.base_dir;
    // The packaged window runs as the user: sing-box runs in the tunnel service, the one part
    // with rights. A development build runs it itself.
    if (!options.host && services_.installed_build)
      options.host = std::make_shared<engine::RemoteTunnelHost>();
    controller_ = std::make_shared<engine::SingBoxController>([](const std::string& line) { add_log(line); },
                                                              std::move(options));
  }
  exiting_->store(false);
  expiry_notified_ = false;
  update_prompted_version_.clear();
  instance_server_ = std::move(instance_socket);
  importing_ = false;
  connecting_ = false;
  auto_connect_var_.set(settings_data_.contains("auto_connect") && truthy(settings_data_["auto_connect"]));
  server_var_.set(chosen_server(settings_data_));

  // The widgets, the screen that fits the stored access and the first tick, so the window is
  // complete when it is first shown.
  _build_ui();
  _install_shortcuts();
  _refresh_profile_ui();
  _tick();

  // The start timers, staggered so the window shows before any worker runs; each operation
  // belongs to its own concern.
  const bool has_profile = current_profile() != nullptr;
  arm(FIRST_UPDATE_CHECK_DELAY, [this] { check_updates(); });
  if (has_profile) arm(BACKGROUND_REFRESH_DELAY, [this] { refresh_profile_in_background(); });
  if (has_profile && auto_connect_var_.get()) arm(AUTO_CONNECT_DELAY, [this] { auto_connect(); });
  arm(FIRST_ACCESS_CHECK_DELAY, [this] { check_access_status(); });

  // The close button needs nothing here: closeEvent goes to on_close. From now on a newer
  // instance can ask this one to exit; a system proxy left by a crash is cleared once the
  // window is up.
  _start_instance_listener();
  arm(UNRESTORED_PROXY_CHECK_DELAY, [this] {
    check_process_account();
    check_unrestored_proxy();
  });
}

OrvelVPNApp::~OrvelVPNApp() {
  poster_->detach();
  exiting_->store(true);
  if (instance_server_) {
    instance_server_->close();
    instance_server_.reset();
  }
}

void OrvelVPNApp::arm(std::chrono::milliseconds delay, std::function<void()> task) {
  services_.clock->single_shot(this, delay, std::move(task));
}

std::shared_ptr<const profile::StoredProfile> OrvelVPNApp::current_profile() const { return profile_->get(); }

void OrvelVPNApp::set_profile(std::shared_ptr<const profile::StoredProfile> next) {
  profile_->install(std::move(next));
}

void OrvelVPNApp::add_log(std::string_view line) noexcept { app::add_log(line); }

bool OrvelVPNApp::controller_connected() const { return controller_ && controller_->connected(); }

void OrvelVPNApp::check_unrestored_proxy() {
  bool restored = false;
  if (proxy::has_unrestored_proxy()) restored = proxy::restore_previous_proxy();
  bool cleared = proxy::clear_dead_orvelvpn_proxy();
  if (restored) add_log("Невосстановленный системный прокси сброшен.");
  // The text names 2080 whichever managed port the cleared setting used.
  if (cleared) add_log("Мёртвый системный прокси 127.0.0.1:2080 отключён.");
}

void OrvelVPNApp::check_process_account() {
  const std::optional<platform::AccountMismatch> mismatch =
      services_.account_mismatch ? services_.account_mismatch() : std::nullopt;
  if (!mismatch) return;
  const std::string& admin = mismatch->process_account;
  add_log("Программа запущена от имени " + admin + ", а в сеансе работает " + mismatch->session_account +
          ": доступ, журнал и системный прокси относятся к " + admin + ".");
  services_.dialogs->show(this, DialogKind::warning, APP_TITLE,
                          "Orvel VPN запущен от имени учётной записи " + admin + ", а не от вашей (" +
                              mismatch->session_account + ").\n\nДоступ и настройки сохраняются в профиле " +
                              admin + ".");
}

void OrvelVPNApp::_start_instance_listener() {
  if (!instance_server_) return;
  std::thread([server = instance_server_, exiting = exiting_, poster = poster_,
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
  arm(STAY_ON_TOP_PULSE, [this] {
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
  if (services_.dialogs && services_.dialogs->waiting()) {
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
  if (controller_->connected()) {
    // A failing proxy restore must not keep the window from closing.
    try {
      controller_->stop();
    } catch (const std::exception& e) {
      std::cerr << "stop: " << e.what() << std::endl;
    }
  }
  destroying_ = true;
  hide();
  deleteLater();
}

}  // namespace orvelvpn::app
