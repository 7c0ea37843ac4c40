// The window's side of the self-update: the check, the offer in the update bar and the
// installation.
#include "app/orvelvpn_app.hpp"

namespace orvelvpn::app {

void OrvelVPNApp::check_updates() {
  // The next check is armed first, whatever this one finds and however long it takes.
  arm(3600000, [this] { check_updates(); });
  // UPDATE: the check worker starts here.
}

void OrvelVPNApp::install_available_update() {
  // UPDATE: download and apply the offered build.
}

}  // namespace orvelvpn::app
