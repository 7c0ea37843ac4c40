#pragma once

// The window side's state and workflows without a widget: the current access, the settings,
// the tunnel controller, the timers and the connection state. The screens show its values
// and call its operations; tests drive it with no window at all. Everything here runs on
// the UI thread unless a comment says otherwise.
#include <QObject>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/bound.hpp"
#include "app/profile_slot.hpp"
#include "app/services.hpp"
#include "app/ui_tasks.hpp"
#include "app/view_state.hpp"
#include "common/json_file.hpp"
#include "engine/controller.hpp"
#include "profile/records.hpp"
#include "report/error_report.hpp"
#include "updater/update.hpp"

class QWidget;

namespace orvelvpn::app {

// Between a press of the connect button and the end of the worker it started.
enum class ConnectionStep { idle, connecting, disconnecting };

// What the screens show. Setting a value updates every widget bound to it at once.
struct SessionValues {
  Bound<std::string> status_var{"Отключено"};
  Bound<std::string> vid_var{"-"};
  Bound<std::string> sent_var{"0 Б"};
  Bound<std::string> recv_var{"0 Б"};
  Bound<std::string> error_var{""};
  Bound<bool> auto_connect_var{false};
  Bound<std::string> server_var{"Германия"};
  // Which screen shows: the main one once an access is stored.
  Bound<bool> has_profile{false};
  // The country selector's entries; server_var is set right after them.
  Bound<std::vector<std::string>> server_choices{};
  Bound<ButtonState> import_button{{"Сохранить доступ", true}};
  Bound<ButtonState> connect_button{{"Подключить", true}};
  // The connection-mode button in the colour of a tunnel that is up.
  Bound<bool> mode_up{false};
  // Set by every tick.
  Bound<StatusLineState> status_line{};
  Bound<UpdateBarState> update_bar{};
};

class Session final : public QObject {
 public:
  // Makes the data directory, loads the stored access and the settings, and creates the
  // controller; arms nothing yet.
  explicit Session(AppServices services);
  ~Session() override;

  SessionValues& values() { return values_; }
  const SessionValues& values() const { return values_; }
  const AppServices& services() const { return services_; }
  // Queues a task on the UI thread; safe from any thread, dropped once the session is gone.
  std::shared_ptr<UiPoster> poster() const { return poster_; }
  // The tunnel; shared with the workers that start and stop it, and with main.
  std::shared_ptr<engine::SingBoxController> controller() const { return controller_; }
  std::shared_ptr<const profile::StoredProfile> current_profile() const { return profile_->get(); }
  // The user's own change of the access (tests, and the import and reset below).
  void set_profile(std::shared_ptr<const profile::StoredProfile> next) { profile_->install(std::move(next)); }
  const Json& settings_data() const { return settings_data_; }
  bool importing() const { return importing_; }
  // The connect button's worker runs (connecting or disconnecting).
  bool connecting() const { return step_ != ConnectionStep::idle; }
  ConnectionStep connection_step() const { return step_; }
  // Whether the tunnel is up (the sing-box process runs).
  bool controller_connected() const { return controller_ && controller_->connected(); }

  // Message boxes open over the main window; without one (tests), over nothing.
  void set_dialog_parent(QWidget* parent) { dialog_parent_ = parent; }
  // How the session closes the program once an update has been handed over.
  void set_exit(std::function<void()> exit_app) { exit_app_ = std::move(exit_app); }

  // The start timers of the update check, the background refresh, the auto-connect and the
  // access check; then, after the listener, the 500 ms one of the start-up checks.
  void arm_start_timers();
  void arm_start_checks();
  void arm(std::chrono::milliseconds delay, std::function<void()> task);

  // --- start-up checks ---
  void check_unrestored_proxy();
  // Says once, in the log and in a box, when the program runs under another account than
  // the session's: its data and proxy repair then belong to that account.
  void check_process_account();

  // --- the stored access on screen, the countries and the settings ---
  // Which screen shows and the VID; the countries first.
  void _refresh_profile_ui();
  void _refresh_server_choices();
  // The user picked a country or turned automatic connection on or off: stored at once.
  void choose_server(const std::string& server);
  void set_auto_connect(bool on);
  void save_app_settings();

  // --- import and connection workflows with the tick ---
  void import_profile(const std::string& text);
  void finish_import_success(std::shared_ptr<const profile::StoredProfile> imported);
  // error carries the kind, the message and the trace text the worker captured.
  void finish_import_error(const ReportError& error);
  void toggle_connection();
  // Runs on the calling worker and touches no value: the background refresh uses the
  // shared slot the same way, since the session may be gone before a worker ends.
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
  // What the report reads from the session and the controller now.
  ReportContext report_context() const;
  Json build_error_report(const std::string& phase, const ReportError& error) const;
  // Builds the report here and sends it on a detached worker.
  void send_error_report_async(const std::string& phase, const ReportError& error);

 private:
  void show_box(DialogKind kind, const std::string& title, const std::string& text);
  void set_connect_button(const char* text, bool enabled);
  // Only the text: a worker under way keeps the button disabled.
  void set_connect_text(const char* text);
  // After a connection ended or failed: the status, the button and the mode colour.
  void show_disconnected();

  AppServices services_;
  std::shared_ptr<UiPoster> poster_;
  // The current access, shared with the workers that refresh it.
  std::shared_ptr<ProfileSlot> profile_ = std::make_shared<ProfileSlot>();
  Json settings_data_;
  std::shared_ptr<engine::SingBoxController> controller_;
  bool expiry_notified_ = false;
  std::string update_prompted_version_;
  // The build the update bar's button installs.
  std::optional<updater::UpdateInfo> available_update_;
  bool importing_ = false;
  ConnectionStep step_ = ConnectionStep::idle;
  SessionValues values_;
  QWidget* dialog_parent_ = nullptr;  // the window, which outlives the session
  std::function<void()> exit_app_;
};

}  // namespace orvelvpn::app
