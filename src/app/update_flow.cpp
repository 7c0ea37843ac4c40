// The window's side of the self-update: the check, the offer in the update bar and the
// installation.
#include <QFrame>
#include <QPushButton>
#include <exception>

#include "app/app_log.hpp"
#include "app/constants.hpp"
#include "app/orvelvpn_app.hpp"
#include "app/update_bar.hpp"
#include "app/worker.hpp"
#include "build_config.hpp"
#include "updater/apply_script.hpp"
#include "updater/update.hpp"

namespace orvelvpn::app {

void OrvelVPNApp::check_updates() {
  // The next check is armed first, whatever this one finds and however long it takes.
  arm(NEXT_UPDATE_CHECK_DELAY, [this] { check_updates(); });
  updater::UpdateOptions options = services_.update;
  options.installed_build = services_.installed_build;
  run_worker(
      poster_, {"update", "check_updates", "check_for_update"},
      [options = std::move(options)] {
        return updater::check_for_update(build::APP_VERSION, std::chrono::seconds(5), options);
      },
      [self = this](const auto& outcome) {
        if (outcome && *outcome.value) self->prompt_update(**outcome.value);
      },
      [](const ReportError& failure) { add_log("Проверка обновлений не удалась: " + failure.message); });
}

void OrvelVPNApp::prompt_update(const updater::UpdateInfo& info) {
  if (info.version == update_prompted_version_) return;
  update_prompted_version_ = info.version;
  available_update_ = info;
  // Only the text: a download under way keeps its button disabled.
  update_bar_->button()->setText(
      QString::fromStdString("Доступна версия " + info.version + " → Обновить сейчас"));
  // The bar sits between the header and the screens in the layout, so it shows above
  // whichever screen is shown now or later.
  if (update_bar_->isHidden()) update_bar_->show();
  add_log("Доступно обновление Orvel VPN " + info.version + ".");
}

void OrvelVPNApp::install_available_update() {
  if (!available_update_) return;
  update_bar_->button()->setEnabled(false);
  update_bar_->button()->setText(QString::fromUtf8("Скачиваю обновление..."));

  updater::UpdateOptions options = services_.update;
  options.installed_build = services_.installed_build;
  updater::ApplyScriptOptions script_options;
  script_options.base_dir = services_.base_dir;
  script_options.temp_dir = options.temp_dir;
  run_worker(
      poster_, {"update", "install_available_update", "download_update"},
      [info = *available_update_, options = std::move(options),
       script_options = std::move(script_options)](std::string_view& step) {
        const auto archive = updater::download_update(
            info, [](const std::string& line) { add_log(line); }, options);
        step = "create_apply_script";
        return updater::create_apply_script(archive, info.sha256, script_options);
      },
      [self = this, info = *available_update_](const auto& outcome) {
        if (outcome) {
          self->finish_update_ready(info, *outcome.value);
        } else {
          self->finish_update_error(outcome.failure.message);
        }
      });
}

void OrvelVPNApp::finish_update_ready(const updater::UpdateInfo& info,
                                      const std::filesystem::path& script_path) {
  add_log("Запускаю установку обновления " + info.version + ".");
  try {
    updater::run_apply_script(script_path, services_.start_detached);
  } catch (const std::exception& e) {
    // Nothing will replace the program: say so and let the user try again, instead of
    // leaving the bar downloading for the rest of the run.
    finish_update_error(e.what());
    return;
  }
  services_.dialogs->show(this, DialogKind::information, APP_TITLE,
                          "Обновление скачано. Приложение сейчас закроется, обновится и запустится снова.");
  // The script waits for this process to end; main's clean-up follows the window.
  exit_app();
}

void OrvelVPNApp::finish_update_error(const std::string& message) {
  update_bar_->button()->setEnabled(true);
  update_bar_->button()->setText(QString::fromUtf8("Повторить обновление"));
  add_log("Не удалось обновить приложение: " + message);
  services_.dialogs->show(this, DialogKind::error, APP_TITLE,
                          "Не удалось установить обновление.\n\n" + message);
}

}  // namespace orvelvpn::app
