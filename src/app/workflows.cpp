// The import and connection workflows with the one-second tick.
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <exception>
#include <system_error>
#include <typeinfo>

#include "app/app_log.hpp"
#include "app/constants.hpp"
#include "app/country.hpp"
#include "app/import_screen.hpp"
#include "app/main_screen.hpp"
#include "app/orvelvpn_app.hpp"
#include "app/palette.hpp"
#include "app/window_internal.hpp"
#include "app/worker.hpp"
#include "app/workflows_internal.hpp"
#include "common/error.hpp"
#include "engine/format_bytes.hpp"
#include "profile/access.hpp"
#include "profile/data_files.hpp"
#include "proxy/system_proxy.hpp"

namespace orvelvpn::app {
namespace {

constexpr const char* MODE_DOWN = palette::LINK;
constexpr const char* MODE_UP = palette::ACCENT;

void log_line(const std::string& line) { add_log(line); }

// The tick sets these every second; a style sheet set again re-polishes the widget, so
// only a change is applied.
void set_mode_colour(QPushButton* button, const char* colour) {
  if (button->property("orvelvpn_mode_colour").toString() == QLatin1String(colour)) return;
  detail::_set_button_colours(button, palette::FIELD_BG, colour, palette::BUTTON_BG);
  button->setProperty("orvelvpn_mode_colour", QString::fromLatin1(colour));
}

void set_style(QWidget* widget, const std::string& css) {
  const QString next = QString::fromStdString(css);
  if (widget->styleSheet() != next) widget->setStyleSheet(next);
}

void set_button(QPushButton* button, const char* text, bool enabled) {
  button->setText(QString::fromUtf8(text));
  button->setEnabled(enabled);
}

}  // namespace

ReportError detail::_make_failure(ErrorKind kind, std::string message, std::string_view worker,
                                  std::string_view operation, std::string_view step) {
  ReportError out{kind_name(kind), std::move(message), ""};
  out.traceback = "Failure in the " + std::string(worker) +
                  " worker\n  operation: " + std::string(operation) + "\n  step: " + std::string(step) +
                  "\n" + detail::_debug_form(out);
  return out;
}

ReportError detail::_capture_failure(std::string_view worker, std::string_view operation,
                                     std::string_view step) {
  try {
    throw;
  } catch (const Error& e) {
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

// --- import ---

void OrvelVPNApp::import_profile() {
  if (importing_) return;
  const std::string text = import_screen_->link_text()->toPlainText().toStdString();
  importing_ = true;
  error_var_.set("");
  set_button(import_screen_->import_button(), "Сохраняем...", false);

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

void OrvelVPNApp::finish_import_success(std::shared_ptr<const profile::StoredProfile> imported) {
  importing_ = false;
  set_button(import_screen_->import_button(), "Сохранить доступ", true);
  set_profile(std::move(imported));
  error_var_.set("");
  add_log("Конфигурация импортирована.");
  _refresh_profile_ui();
}

void OrvelVPNApp::finish_import_error(const ReportError& error) {
  importing_ = false;
  set_button(import_screen_->import_button(), "Сохранить доступ", true);
  error_var_.set(error.message);
  add_log("Ошибка импорта: " + detail::_debug_form(error));
  add_log(error.traceback);
  send_error_report_async("import", error);
  services_.dialogs->show(this, DialogKind::error, APP_TITLE,
                          "Не удалось сохранить доступ.\n\nОтчёт об ошибке будет отправлен разработчику.");
}

// --- connect and disconnect ---

std::shared_ptr<const profile::StoredProfile> OrvelVPNApp::refresh_profile_before_connect() {
  return detail::_refresh_profile_before_connect(*profile_, services_.access, log_line);
}

void OrvelVPNApp::toggle_connection() {
  if (connecting_) return;
  if (controller_->connected()) {
    disconnect_async();
    return;
  }
  if (!current_profile()) return;

  connecting_ = true;
  error_var_.set("");
  status_var_.set("Подключение...");
  set_button(main_screen_->connect_button(), "Подключаем...", false);
  const std::string country = server_var_.get();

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

void OrvelVPNApp::finish_connect_success() {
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
  connecting_ = false;
  status_var_.set("Подключено");
  set_button(main_screen_->connect_button(), "Отключить", true);
  set_mode_colour(main_screen_->telegram_button(), MODE_UP);
}

void OrvelVPNApp::finish_connect_error(const ReportError& error) {
  connecting_ = false;
  status_var_.set("Отключено");
  set_button(main_screen_->connect_button(), "Подключить", true);
  set_mode_colour(main_screen_->telegram_button(), MODE_DOWN);
  controller_->mark_failed(error.message);
  error_var_.set("Не удалось подключиться: " + error.message);
  add_log("Ошибка подключения: " + detail::_debug_form(error));
  add_log(error.traceback);
  send_error_report_async("connect", error);
  services_.dialogs->show(this, DialogKind::error, APP_TITLE,
                          "Не удалось подключиться.\n\nПричина: " + error.message +
                              "\n\nОтчёт об ошибке будет отправлен разработчику.");
}

void OrvelVPNApp::disconnect_async() {
  connecting_ = true;
  status_var_.set("Отключение...");
  set_button(main_screen_->connect_button(), "Отключаем...", false);
  run_worker(
      poster_, {"disconnect", "disconnect_async", "stop"}, [controller = controller_] { controller->stop(); },
      [self = this](const auto&) { self->finish_disconnect(); },
      [](const ReportError& failure) { add_log("Ошибка отключения: " + detail::_debug_form(failure)); });
}

void OrvelVPNApp::finish_disconnect() {
  connecting_ = false;
  status_var_.set("Отключено");
  set_button(main_screen_->connect_button(), "Подключить", true);
  set_mode_colour(main_screen_->telegram_button(), MODE_DOWN);
}

void OrvelVPNApp::auto_connect() {
  if (current_profile() && !controller_->connected()) {
    add_log("Автоподключение включено.");
    toggle_connection();
  }
}

void OrvelVPNApp::request_reset() {
  if (!services_.dialogs->ask(this, APP_TITLE, RESET_QUESTION)) return;
  reset();
}

void OrvelVPNApp::reset() {
  if (controller_->connected()) controller_->stop();
  proxy::restore_previous_proxy();
  {
    // File and slot go together: a refresh cannot save between the two.
    std::lock_guard lock(profile::profile_lock());
    profile::reset_profile();
    set_profile(nullptr);
  }
  status_var_.set("Отключено");
  sent_var_.set("0 Б");
  recv_var_.set("0 Б");
  main_screen_->connect_button()->setText(QString::fromUtf8("Подключить"));
  add_log("Профиль удален.");
  _refresh_profile_ui();
}

// --- the tick ---

void OrvelVPNApp::_tick() {
  // Armed whatever happens below: a step that fails must not end the ticking for good.
  struct Rearm {
    OrvelVPNApp* self;
    ~Rearm() {
      self->arm(TICK_INTERVAL, [app = self] { app->_tick(); });
    }
  } rearm{this};

  if (const auto process = controller_->process()) {
    if (const auto code = process->exit_code()) {
      const std::string reason = "Процесс VPN завершился, код " + std::to_string(*code);
      controller_->stop();
      controller_->mark_failed(reason);
      error_var_.set(reason);
      status_var_.set("Отключено");
      set_button(main_screen_->connect_button(), "Подключить", true);
      set_mode_colour(main_screen_->telegram_button(), MODE_DOWN);
      proxy::restore_previous_proxy();
      proxy::clear_dead_orvelvpn_proxy();
      add_log(reason + ". Подключение остановлено, следы старого системного proxy очищены.");
    }
  }

  const bool up = controller_->connected();
  main_screen_->status_line()->setText(QString::fromStdString("● Статус: " + status_var_.get()));
  set_style(main_screen_->status_line(), "QLabel { background: " + std::string(palette::CARD_BG) +
                                             "; color: " + (up ? palette::CONNECTED : palette::TEXT) + "; " +
                                             detail::_font_css(12, true) + " }");
  if (up) {
    const auto [sent, received] = controller_->io_counters();
    sent_var_.set(engine::format_bytes(static_cast<double>(sent)));
    recv_var_.set(engine::format_bytes(static_cast<double>(received)));
  } else {
    set_mode_colour(main_screen_->telegram_button(), MODE_DOWN);
  }
}

}  // namespace orvelvpn::app
