// The diagnostics box and the error reports.
#include "app/orvelvpn_app.hpp"

namespace orvelvpn::app {

void OrvelVPNApp::show_diagnostics() {
  // DIAGNOSTICS: the controller's state in an information box.
}

}  // namespace orvelvpn::app
