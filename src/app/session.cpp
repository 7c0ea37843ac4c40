// The session's fields, the start timers and checks, the stored access on screen, and the
// settings.
#include "app/session.hpp"

#include <algorithm>

#include "app/app_log.hpp"
#include "app/constants.hpp"
#include "app/country.hpp"
#include "engine/tunnel_client.hpp"
#include "profile/data_files.hpp"
#include "proxy/system_proxy.hpp"

namespace orvelvpn::app {
namespace {

// A setting taken as a flag the way a loosely typed file means it.
bool truthy(const Json& value) {
  // Zero, null and empty strings, arrays or objects count as off. A string is judged by its length
  // alone, so the text "0" is on.
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<long long>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return false;
}

// A stored name counts only when it equals an entry of COUNTRY_CHOICES exactly. A missing key, a
// value that is no string and an unknown name all give the first entry.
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

Session::Session(AppServices services)
    : services_(std::move(services)), poster_(std::make_shared<UiPoster>(this)) {
  // Every file below is read from or written to the data directory.
  profile::ensure_dirs();

  // Without a stored access the slot stays empty and its generation stays 0; a loaded one goes in
  // through install and makes it 1.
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
    // The log callback captures nothing of the session, because workers and main share the
    // controller and may keep it longer than the session lives.
    controller_ = std::make_shared<engine::SingBoxController>([](const std::string& line) { add_log(line); },
                                                              std::move(options));
  }
  // contains comes first because operator[] on this non-const object would add a null entry for a
  // missing key, and the next save would write it out.
  values_.auto_connect_var.set(settings_data_.contains("auto_connect") &&
                               truthy(settings_data_["auto_connect"]));
  values_.server_var.set(chosen_server(settings_data_));
}

// Workers can still hold the shared poster, so it is detached before any member is destroyed.
Session::~Session() { poster_->detach(); }

void Session::arm(std::chrono::milliseconds delay, std::function<void()> task) {
  // The session is the timer's context, so a task still pending when it is destroyed does not run.
  // That is what lets the tasks capture this.
  services_.clock->single_shot(this, delay, std::move(task));
}

void Session::arm_start_timers() {
  // Staggered so the window shows before any worker runs.
  const bool has_profile = current_profile() != nullptr;
  arm(FIRST_UPDATE_CHECK_DELAY, [this] { check_updates(); });
  // Both conditions are read once, when the timers are armed: an access imported later starts
  // neither of these two. The update and access checks are armed in either case.
  if (has_profile) arm(BACKGROUND_REFRESH_DELAY, [this] { refresh_profile_in_background(); });
  if (has_profile && values_.auto_connect_var.get()) arm(AUTO_CONNECT_DELAY, [this] { auto_connect(); });
  arm(FIRST_ACCESS_CHECK_DELAY, [this] { check_access_status(); });
}

void Session::arm_start_checks() {
  arm(UNRESTORED_PROXY_CHECK_DELAY, [this] {
    // The account check can open a modal box, and the proxy check then waits until the user has
    // closed it.
    check_process_account();
    check_unrestored_proxy();
  });
}

void Session::show_box(DialogKind kind, const std::string& title, const std::string& text) {
  services_.dialogs->show(dialog_parent_, kind, title, text);
}

void Session::check_unrestored_proxy() {
  bool restored = false;
  // The restore runs only when one is pending, while the clearing below runs regardless of its
  // outcome. One start can therefore log both lines.
  if (proxy::has_unrestored_proxy()) restored = proxy::restore_previous_proxy();
  bool cleared = proxy::clear_dead_orvelvpn_proxy();
  if (restored) add_log("Невосстановленный системный прокси сброшен.");
  // The text names 2080 whichever managed port the cleared setting used.
  if (cleared) add_log("Мёртвый системный прокси 127.0.0.1:2080 отключён.");
}

void Session::check_process_account() {
  // An empty function counts as no mismatch.
  const std::optional<platform::AccountMismatch> mismatch =
      services_.account_mismatch ? services_.account_mismatch() : std::nullopt;
  if (!mismatch) return;
  const std::string& admin = mismatch->process_account;
  add_log("Программа запущена от имени " + admin + ", а в сеансе работает " + mismatch->session_account +
          ": доступ, журнал и системный прокси относятся к " + admin + ".");
  show_box(DialogKind::warning, APP_TITLE,
           "Orvel VPN запущен от имени учётной записи " + admin + ", а не от вашей (" +
               mismatch->session_account + ").\n\nДоступ и настройки сохраняются в профиле " + admin + ".");
}

void Session::_refresh_profile_ui() {
  _refresh_server_choices();
  auto snapshot = current_profile();
  if (snapshot) {
    values_.has_profile.set(true);
    values_.vid_var.set(snapshot->local_id);
  } else {
    // The VID keeps its last value here; only the flag that selects the screen changes.
    values_.has_profile.set(false);
  }
}

void Session::_refresh_server_choices() {
  auto snapshot = current_profile();
  // The local reference keeps the profile alive during the call; without an access the pointer
  // passed is null.
  std::vector<std::string> choices = server_choices(snapshot.get());
  std::string chosen = values_.server_var.get();
  // A country the new list lacks falls back to the first of COUNTRY_CHOICES. Only the shown value
  // changes here: the file keeps the old name until the next save_app_settings.
  if (std::find(choices.begin(), choices.end(), chosen) == choices.end())
    chosen = std::string(COUNTRY_CHOICES.front());
  // The list goes first, since setting a value updates its widgets at once and the selector needs
  // the entry before it is selected.
  values_.server_choices.set(std::move(choices));
  values_.server_var.set(chosen);
}

void Session::choose_server(const std::string& server) {
  // The value must be set before saving, because save_app_settings takes what it writes from
  // values_.
  values_.server_var.set(server);
  save_app_settings();
}

void Session::set_auto_connect(bool on) {
  values_.auto_connect_var.set(on);
  save_app_settings();
}

void Session::save_app_settings() {
  const bool on = values_.auto_connect_var.get();
  // Only these two keys are overwritten; the others loaded at the start are written back as they
  // were.
  settings_data_["auto_connect"] = on;
  settings_data_["server"] = values_.server_var.get();
  try {
    profile::save_settings(settings_data_);
  } catch (const std::exception& e) {
    // Into the log as well, where the diagnostics and the error reports can see it.
    add_log(std::string("Не удалось сохранить настройки: ") + e.what());
    // The caller still gets the failure. The values and settings_data_ keep the new choice, so it
    // holds for this run and the next save tries to write it again.
    throw;
  }
  add_log(std::string("Автоподключение ") + (on ? "включено" : "выключено") + ".");
}

}  // namespace orvelvpn::app
