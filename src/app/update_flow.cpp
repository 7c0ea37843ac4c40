// The window's side of the self-update: the check, the offer in the update bar and the
// installation.
#include <exception>

#include "app/app_log.hpp"
#include "app/constants.hpp"
#include "app/session.hpp"
#include "app/worker.hpp"
#include "build_config.hpp"
#include "updater/apply_script.hpp"
#include "updater/update.hpp"

namespace orvelvpn::app {

void Session::check_updates() {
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

void Session::prompt_update(const updater::UpdateInfo& info) {
  if (info.version == update_prompted_version_) return;
  update_prompted_version_ = info.version;
  available_update_ = info;
  // Only the text: a download under way keeps its button disabled. The bar shows above
  // whichever screen is shown now or later.
  values_.update_bar.set(
      {true, "Доступна версия " + info.version + " → Обновить сейчас", values_.update_bar.get().enabled});
  add_log("Доступно обновление Orvel VPN " + info.version + ".");
}

void Session::install_available_update() {
  if (!available_update_) return;
  values_.update_bar.set({values_.update_bar.get().shown, "Скачиваю обновление...", false});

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

void Session::finish_update_ready(const updater::UpdateInfo& info, const std::filesystem::path& script_path) {
  add_log("Запускаю установку обновления " + info.version + ".");
  try {
    updater::run_apply_script(script_path, services_.start_detached);
  } catch (const std::exception& e) {
    // Nothing will replace the program: say so and let the user try again, instead of
    // leaving the bar downloading for the rest of the run.
    finish_update_error(e.what());
    return;
  }
  show_box(DialogKind::information, APP_TITLE,
           "Обновление скачано. Приложение сейчас закроется, обновится и запустится снова.");
  // The script waits for this process to end; main's clean-up follows the window.
  if (exit_app_) exit_app_();
}

void Session::finish_update_error(const std::string& message) {
  values_.update_bar.set({values_.update_bar.get().shown, "Повторить обновление", true});
  add_log("Не удалось обновить приложение: " + message);
  show_box(DialogKind::error, APP_TITLE, "Не удалось установить обновление.\n\n" + message);
}

}  // namespace orvelvpn::app
