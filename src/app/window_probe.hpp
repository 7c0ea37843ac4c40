#pragma once

namespace orvelvpn::app {

// Test builds only (build option ORVELVPN_WINDOW_PROBE): when the environment names a file
// in ORVELVPN_WINDOW_PROBE_FILE, the texts, states and screen places of every shown widget
// of every top-level window (message boxes included) are written there a few times a
// second, so that an outside driver can see the real window it clicks. Elsewhere it does
// nothing.
void start_window_probe();

}  // namespace orvelvpn::app
