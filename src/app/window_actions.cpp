// The window's static actions: the notes, the site and the personal cabinet, and handing the
// link box's text to the import.
#include <QPlainTextEdit>

#include "app/import_screen.hpp"
#include "app/orvelvpn_app.hpp"
#include "app/window_internal.hpp"
#include "common/text.hpp"
#include "profile/access.hpp"
#include "profile/endpoints.hpp"

namespace orvelvpn::app {

void OrvelVPNApp::import_profile() {
  // The text goes over as typed, untrimmed; an empty box gives an empty string.
  session_->import_profile(import_screen_->link_text()->toPlainText().toStdString());
}

void OrvelVPNApp::show_settings() {
  services().dialogs->show(this, DialogKind::information, APP_TITLE,
                           "Настройки Orvel VPN\n\n"
                           "Выберите конкретный сервер из тех, которые выданы в личном профиле,\n"
                           "или оставьте режим «Авто» для автоматического выбора.");
}

void OrvelVPNApp::configure_telegram_proxy() {
  // Without a connection the user is only told to connect first; the text about TUN mode below
  // would not apply yet. Neither branch changes a setting.
  if (!session_->controller_connected()) {
    services().dialogs->show(this, DialogKind::information, APP_TITLE, "Сначала нажмите «Подключить».");
    return;
  }
  services().dialogs->show(this, DialogKind::information, APP_TITLE,
                           "Orvel VPN работает в режиме TUN.\n\n"
                           "Системный SOCKS/HTTP proxy не включается, Telegram и браузеры должны работать "
                           "через VPN автоматически.");
}

void OrvelVPNApp::open_site() {
  const std::string& site = profile::SITE_URL;
  // When the opener reports failure, the box spells out the address so the user can still get
  // there by hand.
  if (!services().url_opener->open(site)) {
    services().dialogs->show(this, DialogKind::error, APP_TITLE,
                             "Не удалось открыть сайт. Перейдите на " + site);
  }
}

// Tries three addresses in order: the profile's own cabinet address, one built from the access
// code found in the profile's source, and the site. With no profile, it goes straight to the site.
void OrvelVPNApp::open_cabinet() {
  auto snapshot = current_profile();
  std::string link;
  // Checked before it reaches the opener, so that an address with another scheme, or an empty one,
  // falls through to the next choice.
  if (snapshot && detail::_is_http_url(snapshot->cabinet_url)) link = snapshot->cabinet_url;
  if (link.empty() && snapshot) {
    if (const auto code = profile::find_access_code(snapshot->source)) link = profile::cabinet_url_for(*code);
  }
  if (link.empty()) link = profile::SITE_URL;
  if (!services().url_opener->open(link)) {
    services().dialogs->show(this, DialogKind::error, APP_TITLE,
                             "Не удалось открыть личный кабинет. Перейдите на " + link);
  }
}

// Compares only what precedes the first colon: "HTTPS:" gives "https" and passes, "host:8080"
// gives "host" and fails, and text without a colon fails at once. The rest of the address is not
// examined.
bool detail::_is_http_url(const std::string& url) {
  const auto colon = url.find(':');
  if (colon == std::string::npos) return false;
  const std::string scheme = text::ascii_lower(url.substr(0, colon));
  return scheme == "http" || scheme == "https";
}

}  // namespace orvelvpn::app
