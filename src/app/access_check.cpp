// The periodic access check and the background refresh of the profile.
#include <mutex>

#include "app/app_log.hpp"
#include "app/constants.hpp"
#include "app/session.hpp"
#include "app/worker.hpp"
#include "profile/access.hpp"
#include "profile/data_files.hpp"
#include "proxy/system_proxy.hpp"

namespace orvelvpn::app {
namespace {

constexpr const char* EXPIRED_LINE = "Подписка истекла. Откройте личный кабинет и продлите доступ.";
constexpr const char* EXPIRED_PREFIX = "Подписка истекла";

bool is_active(const Json& answer) {
  const auto it = answer.find("status");
  return it != answer.end() && it->is_string() && it->get_ref<const std::string&>() == "active";
}

}  // namespace

void Session::check_access_status() {
  const auto snapshot = current_profile();
  if (!snapshot) {
    // Without access the chain keeps its pace, so an access imported later is looked up.
    arm(NEXT_ACCESS_CHECK_DELAY, [this] { check_access_status(); });
    return;
  }
  run_worker(
      poster_, {"access", "check_access_status", "resolve_profile_access"},
      [snapshot, access = services_.access] { return profile::resolve_profile_access(*snapshot, access); },
      [self = this](const auto& outcome) {
        if (outcome && *outcome.value) {
          self->apply_access_status(**outcome.value);
        } else {
          self->arm(NEXT_ACCESS_CHECK_DELAY, [self] { self->check_access_status(); });
        }
      },
      [](const ReportError& failure) { add_log("Проверка доступа не удалась: " + failure.message); });
}

void Session::apply_access_status(const Json& answer) {
  // Exactly one next check per check, whatever fails below: a check that stopped the chain
  // would leave an expired access connected until the next start.
  struct Rearm {
    Session* self;
    ~Rearm() {
      self->arm(NEXT_ACCESS_CHECK_DELAY, [session = self] { session->check_access_status(); });
    }
  } rearm{this};

  {
    std::lock_guard lock(profile::profile_lock());
    const auto current = profile_->snapshot();
    if (current.profile) {
      auto updated = std::make_shared<profile::StoredProfile>(*current.profile);
      if (profile::access_member_set(answer, "public_code"))
        updated->public_code = profile::access_member_text(answer, "public_code");
      if (profile::access_member_set(answer, "cabinet_url"))
        updated->cabinet_url = profile::access_member_text(answer, "cabinet_url");
      if (profile::access_member_set(answer, "expires_at"))
        updated->expires_at = profile::access_member_text(answer, "expires_at");
      try {
        // The lock is held since the snapshot, so nothing can have been installed meanwhile.
        profile_->replace_refreshed(current.generation, std::move(updated));
      } catch (const std::exception& e) {
        // The status still counts: an expired access must be cut even when the file is stuck.
        add_log(std::string("Не удалось сохранить профиль после проверки доступа: ") + e.what());
      }
    }
  }

  if (!is_active(answer)) {
    if (controller_->connected()) {
      controller_->stop();
      proxy::restore_previous_proxy();
    }
    values_.status_var.set("Доступ истёк");
    set_connect_text("Подключить");
    values_.error_var.set(EXPIRED_LINE);
    if (!expiry_notified_) {
      expiry_notified_ = true;
      show_box(DialogKind::warning, APP_TITLE,
               "Подписка истекла.\n\nОткройте личный кабинет и продлите доступ, чтобы "
               "подключение снова заработало.");
    }
  } else {
    expiry_notified_ = false;
    if (values_.error_var.get().rfind(EXPIRED_PREFIX, 0) == 0) values_.error_var.set("");
  }
}

void Session::refresh_profile_in_background() {
  if (!current_profile() || connecting() || controller_->connected()) return;
  run_worker(
      poster_, {"refresh", "refresh_profile_in_background", "refresh_profile_before_connect"},
      [poster = poster_, self = this, slot = profile_, access = services_.access] {
        const auto now = slot->get();
        const std::size_t before = now ? now->profiles.size() : 0;
        const auto refreshed = detail::_refresh_profile_before_connect(
            *slot, access, [](const std::string& line) { add_log(line); });
        const std::size_t after = refreshed->profiles.size();
        poster->post([self] { self->_refresh_server_choices(); });
        if (after != before) add_log("Список серверов обновлён: " + std::to_string(after) + " доступно.");
      },
      nullptr,
      [](const ReportError& failure) {
        add_log("Фоновое обновление серверов не удалось: " + failure.message);
      });
}

}  // namespace orvelvpn::app
