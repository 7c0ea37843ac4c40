// The import and connection workflows with the one-second tick.
#include <exception>
#include <system_error>
#include <typeinfo>

#include "app/app_log.hpp"
#include "app/constants.hpp"
#include "app/country.hpp"
#include "app/session.hpp"
#include "app/worker.hpp"
#include "app/workflows_internal.hpp"
#include "common/error.hpp"
#include "engine/format_bytes.hpp"
#include "profile/access.hpp"
#include "profile/data_files.hpp"
#include "proxy/system_proxy.hpp"

namespace orvelvpn::app {
namespace {

// A plain function, so it can be passed to _refresh_profile_before_connect as the log callback.
// The connect worker calls through it too, so it must not touch widgets.
void log_line(const std::string& line) { add_log(line); }

}  // namespace

ReportError detail::_make_failure(ErrorKind kind, std::string message, std::string_view worker,
                                  std::string_view operation, std::string_view step) {
  ReportError out{kind_name(kind), std::move(message), ""};
  // Built after type and message are in place, because _debug_form reads them from out. A "disk
  // full" OSError while saving an import gives "Failure in the import worker", then the operation
  // import_profile, the step save_profile and "OSError: disk full".
  out.traceback = "Failure in the " + std::string(worker) +
                  " worker\n  operation: " + std::string(operation) + "\n  step: " + std::string(step) +
                  "\n" + detail::_debug_form(out);
  return out;
}

ReportError detail::_capture_failure(std::string_view worker, std::string_view operation,
                                     std::string_view step) {
  try {
    // Rethrows the exception being handled so the handlers below can sort it by type. With no
    // exception in flight a bare throw ends the program.
    throw;
  } catch (const Error& e) {
    // Error and std::system_error both derive from std::exception, so they must be caught before
    // it; otherwise each would be reported as a plain Exception and lose its kind.
    return detail::_make_failure(e.error_kind(), e.what(), worker, operation, step);
  } catch (const std::system_error& e) {
    return detail::_make_failure(ErrorKind::OSError, e.what(), worker, operation, step);
  } catch (const std::exception& e) {
    return detail::_make_failure(ErrorKind::Exception, e.what(), worker, operation, step);
  } catch (...) {
    return detail::_make_failure(ErrorKind::Exception, "unknown error", worker, operation, step);
  }
}

std::string detail::_debug_form(const ReportError& error) { return error.type + ": " + error.message; }

void Session::set_connect_button(const char* text, bool enabled) {
  values_.connect_button.set({text, enabled});
}

void Session::set_connect_text(const char* text) {
  set_connect_button(text, values_.connect_button.get().enabled);
}

void Session::show_disconnected() {
  values_.status_var.set("Отключено");
  set_connect_button("Подключить", true);
  values_.mode_up.set(false);
}

// --- import ---

void Session::import_profile(const std::string& text) {
  if (importing_) return;
  importing_ = true;
  values_.error_var.set("");
  values_.import_button.set({"Сохраняем...", false});

  run_worker(
      poster_, {"import", "import_profile", "import_input"},
      [text, access = services_.access](std::string_view& step) {
        auto result = profile::import_input(text, access);
        step = "save_profile";
        profile::save_profile(result);
        return std::make_shared<const profile::StoredProfile>(std::move(result));
      },
      [self = this](const auto& outcome) {
        if (outcome) {
          self->finish_import_success(*outcome.value);
        } else {
          self->finish_import_error(outcome.failure);
        }
      });
}

void Session::finish_import_success(std::shared_ptr<const profile::StoredProfile> imported) {
  importing_ = false;
  values_.import_button.set({"Сохранить доступ", true});
  set_profile(std::move(imported));
  values_.error_var.set("");
  add_log("Конфигурация импортирована.");
  _refresh_profile_ui();
}

void Session::finish_import_error(const ReportError& error) {
  importing_ = false;
  values_.import_button.set({"Сохранить доступ", true});
  values_.error_var.set(error.message);
  add_log("Ошибка импорта: " + detail::_debug_form(error));
  add_log(error.traceback);
  send_error_report_async("import", error);
  show_box(DialogKind::error, APP_TITLE,
           "Не удалось сохранить доступ.\n\nОтчёт об ошибке будет отправлен разработчику.");
}

// --- connect and disconnect ---

std::shared_ptr<const profile::StoredProfile> Session::refresh_profile_before_connect() {
  return detail::_refresh_profile_before_connect(*profile_, services_.access, log_line);
}

void Session::toggle_connection() {
  if (connecting()) return;
  if (controller_->connected()) {
    disconnect_async();
    return;
  }
  if (!current_profile()) return;

  step_ = ConnectionStep::connecting;
  values_.error_var.set("");
  values_.status_var.set("Подключение...");
  set_connect_button("Подключаем...", false);
  const std::string country = values_.server_var.get();

  // The worker holds what it uses itself: the window may be destroyed while it runs.
  run_worker(
      poster_, {"connect", "toggle_connection", "refresh_profile_before_connect"},
      [poster = poster_, self = this, slot = profile_, controller = controller_, access = services_.access,
       country](std::string_view& step) {
        auto used = detail::_refresh_profile_before_connect(*slot, access, log_line);
        poster->post([self] { self->_refresh_server_choices(); });
        step = "selected_profile_indices";
        const auto indices = selected_profile_indices(used.get(), country);
        step = "SingBoxController.start";
        const auto chosen = country_of_label(country);  // known: the indices were found for it
        controller->start(*used, indices, country, tunnel_exit(chosen.value_or(Country::germany)));
      },
      [self = this](const auto& outcome) {
        if (outcome) {
          self->finish_connect_success();
        } else {
          self->finish_connect_error(outcome.failure);
        }
      });
}

void Session::finish_connect_success() {
  // Between the worker's success and this task the tunnel may have gone: the process died,
  // or a reset took the access away. Such an attempt has failed.
  if (!current_profile()) {
    if (controller_->connected()) controller_->stop();
    finish_connect_error(detail::_make_failure(ErrorKind::RuntimeError, "Нет сохранённого доступа", "connect",
                                               "finish_connect_success", "profile check"));
    return;
  }
  if (!controller_->connected()) {
    std::string reason = controller_->last_error();
    if (const auto process = controller_->process()) {
      if (const auto code = process->exit_code())
        reason = "Процесс VPN завершился, код " + std::to_string(*code);
    }
    if (reason.empty()) reason = "Процесс VPN остановлен во время подключения";
    controller_->stop();  // the process is gone: this only cleans up
    finish_connect_error(detail::_make_failure(ErrorKind::RuntimeError, reason, "connect",
                                               "finish_connect_success", "process check"));
    return;
  }
  step_ = ConnectionStep::idle;
  values_.status_var.set("Подключено");
  set_connect_button("Отключить", true);
  values_.mode_up.set(true);
}

void Session::finish_connect_error(const ReportError& error) {
  step_ = ConnectionStep::idle;
  show_disconnected();
  controller_->mark_failed(error.message);
  values_.error_var.set("Не удалось подключиться: " + error.message);
  add_log("Ошибка подключения: " + detail::_debug_form(error));
  add_log(error.traceback);
  send_error_report_async("connect", error);
  show_box(DialogKind::error, APP_TITLE,
           "Не удалось подключиться.\n\nПричина: " + error.message +
               "\n\nОтчёт об ошибке будет отправлен разработчику.");
}

void Session::disconnect_async() {
  step_ = ConnectionStep::disconnecting;
  values_.status_var.set("Отключение...");
  set_connect_button("Отключаем...", false);
  run_worker(
      poster_, {"disconnect", "disconnect_async", "stop"}, [controller = controller_] { controller->stop(); },
      [self = this](const auto&) { self->finish_disconnect(); },
      [](const ReportError& failure) { add_log("Ошибка отключения: " + detail::_debug_form(failure)); });
}

void Session::finish_disconnect() {
  step_ = ConnectionStep::idle;
  show_disconnected();
}

void Session::auto_connect() {
  if (current_profile() && !controller_->connected()) {
    add_log("Автоподключение включено.");
    toggle_connection();
  }
}

void Session::request_reset() {
  if (!services_.dialogs->ask(dialog_parent_, APP_TITLE, RESET_QUESTION)) return;
  reset();
}

void Session::reset() {
  if (controller_->connected()) controller_->stop();
  proxy::restore_previous_proxy();
  {
    // File and slot go together: a refresh cannot save between the two.
    std::lock_guard lock(profile::profile_lock());
    profile::reset_profile();
    set_profile(nullptr);
  }
  values_.status_var.set("Отключено");
  values_.sent_var.set("0 Б");
  values_.recv_var.set("0 Б");
  set_connect_text("Подключить");
  add_log("Профиль удален.");
  _refresh_profile_ui();
}

// --- the tick ---

void Session::_tick() {
  // Armed whatever happens below: a step that fails must not end the ticking for good.
  struct Rearm {
    Session* self;
    ~Rearm() {
      self->arm(TICK_INTERVAL, [session = self] { session->_tick(); });
    }
  } rearm{this};

  if (const auto process = controller_->process()) {
    if (const auto code = process->exit_code()) {
      const std::string reason = "Процесс VPN завершился, код " + std::to_string(*code);
      controller_->stop();
      controller_->mark_failed(reason);
      values_.error_var.set(reason);
      show_disconnected();
      proxy::restore_previous_proxy();
      proxy::clear_dead_orvelvpn_proxy();
      add_log(reason + ". Подключение остановлено, следы старого системного proxy очищены.");
    }
  }

  const bool up = controller_->connected();
  values_.status_line.set({"● Статус: " + values_.status_var.get(), up});
  if (up) {
    const auto [sent, received] = controller_->io_counters();
    values_.sent_var.set(engine::format_bytes(static_cast<double>(sent)));
    values_.recv_var.set(engine::format_bytes(static_cast<double>(received)));
  } else {
    values_.mode_up.set(false);
  }
}

}  // namespace orvelvpn::app
