#pragma once

// What tests and the screenshot tool reach in the window beyond its widgets: the state no
// widget shows the same way, and the steps that timers or workers run. The widgets they
// find by object name: child<QPushButton>(window, "connect_button").
#include <QWidget>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/orvelvpn_app.hpp"

namespace orvelvpn::test {

struct WindowTestAccess {
  // The status that the status line shows from the next tick on.
  static app::Bound<std::string>& status_var(app::OrvelVPNApp& w) { return w.session().values().status_var; }
  static app::Bound<std::string>& error_var(app::OrvelVPNApp& w) { return w.session().values().error_var; }
  static app::Bound<std::string>& server_var(app::OrvelVPNApp& w) { return w.session().values().server_var; }
  static bool connecting(const app::OrvelVPNApp& w) { return w.session().connecting(); }
  // Who holds the window's poster: the session, the window's instance listener, and every
  // worker until it has posted its outcome.
  static long poster_holders(const app::OrvelVPNApp& w) {
    return w.poster().use_count() - 1;
  }  // less this copy
  static long own_poster_holders(const app::OrvelVPNApp& w) { return w.instance_server_ ? 2 : 1; }

  static void tick(app::OrvelVPNApp& w) { w.session()._tick(); }
  static void import_profile(app::OrvelVPNApp& w) { w.import_profile(); }
  static void toggle_connection(app::OrvelVPNApp& w) { w.session().toggle_connection(); }
  static void prompt_update(app::OrvelVPNApp& w, const updater::UpdateInfo& info) {
    w.session().prompt_update(info);
  }
  static void set_profile(app::OrvelVPNApp& w, std::shared_ptr<const profile::StoredProfile> next) {
    w.session().set_profile(std::move(next));
  }
};

// The window's widget of that object name; throws when there is none, which fails the test.
template <typename T = QWidget>
T* child(const QWidget& window, const char* name) {
  T* found = window.findChild<T*>(QString::fromLatin1(name));
  if (!found) throw std::runtime_error(std::string("no widget named ") + name);
  return found;
}

}  // namespace orvelvpn::test
