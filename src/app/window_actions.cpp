// Which screen shows, the country list and the settings, and the window's static actions:
// the notes, the site and the personal cabinet.
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <algorithm>

#include "app/country.hpp"
#include "app/import_screen.hpp"
#include "app/main_screen.hpp"
#include "app/orvelvpn_app.hpp"
#include "app/window_internal.hpp"
#include "common/text.hpp"
#include "profile/access.hpp"
#include "profile/data_files.hpp"
#include "profile/endpoints.hpp"

namespace orvelvpn::app {

void OrvelVPNApp::_refresh_profile_ui() {
  _refresh_server_choices();
  auto snapshot = current_profile();
  if (snapshot) {
    import_screen_->hide();
    main_screen_->show();
    vid_var_.set(snapshot->local_id);
  } else {
    main_screen_->hide();
    import_screen_->show();
  }
}

void OrvelVPNApp::_refresh_server_choices() {
  auto snapshot = current_profile();
  const std::vector<std::string> choices = server_choices(snapshot.get());
  std::string chosen = server_var_.get();
  if (std::find(choices.begin(), choices.end(), chosen) == choices.end())
    chosen = std::string(COUNTRY_CHOICES.front());
  main_screen_->server_menu()->clear();
  for (const auto& choice : choices) main_screen_->server_menu()->addItem(QString::fromStdString(choice));
  server_var_.set(chosen);
}

void OrvelVPNApp::save_app_settings() {
  const bool on = main_screen_->auto_connect_check()->isChecked();
  settings_data_["auto_connect"] = on;
  settings_data_["server"] = server_var_.get();
  try {
    profile::save_settings(settings_data_);
  } catch (const std::exception& e) {
    // Into the log as well, where the diagnostics and the error reports can see it.
    add_log(std::string("Не удалось сохранить настройки: ") + e.what());
    throw;
  }
  add_log(std::string("Автоподключение ") + (on ? "включено" : "выключено") + ".");
}

void OrvelVPNApp::show_settings() {
  services_.dialogs->show(this, DialogKind::information, APP_TITLE,
                          "Настройки Orvel VPN\n\n"
                          "Выберите конкретный сервер из тех, которые выданы в личном профиле,\n"
                          "или оставьте режим «Авто» для автоматического выбора.");
}

void OrvelVPNApp::configure_telegram_proxy() {
  if (!controller_connected()) {
    services_.dialogs->show(this, DialogKind::information, APP_TITLE, "Сначала нажмите «Подключить».");
    return;
  }
  services_.dialogs->show(this, DialogKind::information, APP_TITLE,
                          "Orvel VPN работает в режиме TUN.\n\n"
                          "Системный SOCKS/HTTP proxy не включается, Telegram и браузеры должны работать "
                          "через VPN автоматически.");
}

void OrvelVPNApp::open_site() {
  const std::string& site = profile::SITE_URL;
  if (!services_.url_opener->open(site)) {
    services_.dialogs->show(this, DialogKind::error, APP_TITLE,
                            "Не удалось открыть сайт. Перейдите на " + site);
  }
}

void OrvelVPNApp::open_cabinet() {
  auto snapshot = current_profile();
  std::string link;
  if (snapshot && detail::_is_http_url(snapshot->cabinet_url)) link = snapshot->cabinet_url;
  if (link.empty() && snapshot) {
    if (const auto code = profile::find_access_code(snapshot->source)) link = profile::cabinet_url_for(*code);
  }
  if (link.empty()) link = profile::SITE_URL;
  if (!services_.url_opener->open(link)) {
    services_.dialogs->show(this, DialogKind::error, APP_TITLE,
                            "Не удалось открыть личный кабинет. Перейдите на " + link);
  }
}

bool detail::_is_http_url(const std::string& url) {
  const auto colon = url.find(':');
  if (colon == std::string::npos) return false;
  const std::string scheme = text::ascii_lower(url.substr(0, colon));
  return scheme == "http" || scheme == "https";
}

}  // namespace orvelvpn::app
