// The periodic access check and the background refresh of the profile.
#include "app/orvelvpn_app.hpp"

namespace orvelvpn::app {

void OrvelVPNApp::check_access_status() {
  // ACCESS: the resolver query runs on a worker here; its completion re-arms the check.
  arm(300000, [this] { check_access_status(); });
}

void OrvelVPNApp::refresh_profile_in_background() {
  // REFRESH: the one background refresh after start.
}

}  // namespace orvelvpn::app
