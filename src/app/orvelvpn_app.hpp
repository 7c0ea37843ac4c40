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

class QCheckBox;
class QComboBox;
class QFrame;
class QKeyEvent;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

namespace orvelvpn::test {
struct WindowTestAccess;
}

namespace orvelvpn::app {

using report::ReportContext;
using report::ReportError;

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
  QLabel* _label(QWidget* parent, const std::string& text, int size = 10,
                 const std::string& colour = palette::TEXT);
  QPushButton* _button(QWidget* parent, const std::string& text, std::function<void()> command,
                       bool primary = false);
  QPushButton* _link_button(QWidget* parent, const std::string& text, std::function<void()> command);
  void _build_header(QVBoxLayout* root);
  void _build_update_bar(QVBoxLayout* root);
  void _build_import_screen(QVBoxLayout* root);
  void _build_main_screen(QVBoxLayout* root);
  void _build_status_card(QVBoxLayout* screen);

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

  // --- widgets (built by _build_ui); each has its member's name, without the underscore,
  // as its object name ---
  QWidget* header_ = nullptr;
  QLabel* avatar_label_ = nullptr;
  QWidget* title_box_ = nullptr;
  QLabel* title_label_ = nullptr;
  QLabel* subtitle_label_ = nullptr;
  QPushButton* settings_button_ = nullptr;
  QFrame* update_frame_ = nullptr;
  QPushButton* update_button_ = nullptr;
  QFrame* import_frame_ = nullptr;
  QPlainTextEdit* link_text_ = nullptr;
  QPushButton* import_button_ = nullptr;
  QWidget* import_actions_ = nullptr;
  QPushButton* import_site_button_ = nullptr;
  QPushButton* import_exit_button_ = nullptr;
  QFrame* main_frame_ = nullptr;
  QFrame* status_card_ = nullptr;
  QLabel* status_line_ = nullptr;
  QFrame* stats_ = nullptr;
  QLabel* vid_value_ = nullptr;
  QLabel* sent_value_ = nullptr;
  QLabel* recv_value_ = nullptr;
  QFrame* country_row_ = nullptr;
  QComboBox* server_menu_ = nullptr;
  QCheckBox* auto_connect_check_ = nullptr;
  QPushButton* connect_button_ = nullptr;
  QPushButton* telegram_button_ = nullptr;
  QWidget* actions_ = nullptr;
  QPushButton* cabinet_button_ = nullptr;
  QPushButton* site_button_ = nullptr;
  QPushButton* exit_button_ = nullptr;
  QPushButton* diagnostics_button_ = nullptr;
  QPushButton* reset_button_ = nullptr;
  QLabel* error_label_ = nullptr;

  AppServices services_;
  std::shared_ptr<UiPoster> poster_;
  bool destroying_ = false;
};

}  // namespace orvelvpn::app
