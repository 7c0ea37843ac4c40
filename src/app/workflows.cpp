// The import and connection workflows with the one-second tick.
#include <QLabel>

#include "app/orvelvpn_app.hpp"

namespace orvelvpn::app {

void OrvelVPNApp::import_profile() {
  // IMPORT: the import worker starts here.
}

void OrvelVPNApp::toggle_connection() {
  // CONNECT: connecting and disconnecting start here.
}

void OrvelVPNApp::auto_connect() {
  // CONNECT: the auto-connect press of the connect button.
}

void OrvelVPNApp::reset() {
  // RESET: removing the stored access.
}

void OrvelVPNApp::_tick() {
  // CONTROLLER: the process-death check and the byte counters join here.
  status_line->setText(QString::fromStdString("● Статус: " + status_var.get()));
  status_line->setStyleSheet(QString::fromStdString(
      "QLabel { background: #151b22; color: " + std::string(controller_connected() ? "#3fb950" : "#d7dde5") +
      "; font-family: \"Segoe UI\"; font-size: 12pt; font-weight: bold; }"));
  arm(1000, [this] { _tick(); });
}

}  // namespace orvelvpn::app
