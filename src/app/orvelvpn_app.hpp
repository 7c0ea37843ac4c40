#pragma once

#include <QPixmap>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/bound.hpp"
#include "app/palette.hpp"
#include "app/profile_slot.hpp"
#include "app/services.hpp"
#include "app/single_instance.hpp"
#include "app/ui_tasks.hpp"
#include "common/json_file.hpp"
#include "engine/controller.hpp"
#include "profile/records.hpp"
#include "report/error_report.hpp"
#include "updater/update.hpp"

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

// The main window. It owns all state of the window side; everything here runs on the UI
// thread unless a comment says otherwise.
class OrvelVPNApp : public QWidget {
 public:
  explicit OrvelVPNApp(InstanceSocket instance_socket = nullptr, AppServices services = AppServices());
  ~OrvelVPNApp() override;

  // The tunnel; shared with the workers that start and stop it, and with main, which stops
  // it once more after the window is gone.
  std::shared_ptr<engine::SingBoxController> controller() const { return controller_; }
  // The current access (UI thread).
  std::shared_ptr<const profile::StoredProfile> current_profile() const;
  static void add_log(std::string_view line) noexcept;

  const AppServices& services() const { return services_; }
  // Queues a task on the UI thread; safe from any thread, dropped once the window is gone.
  std::shared_ptr<UiPoster> poster() const { return poster_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Tests and the screenshot tool reach the state and the steps no widget shows.
  friend struct test::WindowTestAccess;

  // --- the shared profile ---
  void set_profile(std::shared_ptr<const profile::StoredProfile> next);

  // --- start, single instance, exit ---
  void check_unrestored_proxy();
  // Says once, in the log and in a box, when the program runs under another account than
  // the session's: its data and proxy repair then belong to that account.
  void check_process_account();
  void _start_instance_listener();
  void bring_to_front();
  void on_close();
  void exit_app();

  // --- window (widgets, screens, static actions) ---
  void _build_ui();
  void _install_shortcuts();
  bool _control_shortcut(QKeyEvent* event);
  void _refresh_profile_ui();
  void _refresh_server_choices();
  void save_app_settings();
  void show_settings();
  void configure_telegram_proxy();
  void open_site();
  void open_cabinet();

  // --- import and connection workflows with the tick ---
  void import_profile();
  void finish_import_success(std::shared_ptr<const profile::StoredProfile> imported);
  // error carries the kind, the message and the trace text the worker captured.
  void finish_import_error(const ReportError& error);
  void toggle_connection();
  // Runs on the calling worker and touches no widget; the background refresh uses
  // _refresh_profile_before_connect with the shared slot instead, since the window may be
  // gone before a worker ends.
  std::shared_ptr<const profile::StoredProfile> refresh_profile_before_connect();
  void finish_connect_success();
  void finish_connect_error(const ReportError& error);
  void disconnect_async();
  void finish_disconnect();
  void auto_connect();
  // The reset button: asks first, since a reset wipes the stored access.
  void request_reset();
  void reset();
  void _tick();

  // --- access check and background refresh ---
  void check_access_status();
  // The resolver's answer for the current access; ends by arming the next check.
  void apply_access_status(const Json& answer);
  void refresh_profile_in_background();

  // --- update flow ---
  void check_updates();
  void prompt_update(const updater::UpdateInfo& info);
  void install_available_update();
  void finish_update_ready(const updater::UpdateInfo& info, const std::filesystem::path& script_path);
  void finish_update_error(const std::string& message);

  // --- diagnostics and error reports ---
  void show_diagnostics();
  // What the report reads from the window and the controller now (UI thread).
  ReportContext _report_context() const;
  Json build_error_report(const std::string& phase, const ReportError& error) const;
  // Builds the report here and sends it on a detached worker.
  void send_error_report_async(const std::string& phase, const ReportError& error);

  // Whether the tunnel is up (the sing-box process runs).
  bool controller_connected() const;

  void arm(std::chrono::milliseconds delay, std::function<void()> task);

  // --- fields, in the order the constructor sets them ---
  std::optional<QPixmap> avatar_image_;
  // The current access, shared with the workers that refresh it; read and replaced through
  // current_profile()/set_profile() on the UI thread.
  std::shared_ptr<ProfileSlot> profile_ = std::make_shared<ProfileSlot>();
  Json settings_data_;
  std::shared_ptr<engine::SingBoxController> controller_;
  // Shared with the listener worker, which may outlive the window.
  std::shared_ptr<std::atomic<bool>> exiting_ = std::make_shared<std::atomic<bool>>(false);
  bool expiry_notified_ = false;
  std::string update_prompted_version_;
  // The build the update bar's button installs.
  std::optional<updater::UpdateInfo> available_update_;
  InstanceSocket instance_server_;
  bool importing_ = false;
  bool connecting_ = false;
  Bound<std::string> status_var_{"Отключено"};
  Bound<std::string> vid_var_{"-"};
  Bound<std::string> sent_var_{"0 Б"};
  Bound<std::string> recv_var_{"0 Б"};
  Bound<std::string> error_var_{""};
  Bound<bool> auto_connect_var_{false};
  Bound<std::string> server_var_{"Германия"};

  // --- the bars and screens (built by _build_ui), which own their widgets; each widget
  // has an object name (tests and the window probe find it so) ---
  UpdateBar* update_bar_ = nullptr;
  ImportScreen* import_screen_ = nullptr;
  MainScreen* main_screen_ = nullptr;

  AppServices services_;
  std::shared_ptr<UiPoster> poster_;
  bool destroying_ = false;
};

}  // namespace orvelvpn::app
