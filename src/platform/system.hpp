#pragma once

#include <string>

namespace orvelvpn::platform {

// The computer's network host name; empty when the system does not say.
std::string host_name();

// One line naming the operating system, its release and its build version, joined with
// hyphens (for error reports).
std::string os_description();

// The processor architecture as the system names it ("AMD64", "x86_64", ...).
std::string machine_architecture();

// What became of a URL handed to the system.
struct UrlOpenResult {
  bool opened = false;  // false when the system reports a failure
  // Windows: why the desktop shell could not take the URL, when the program handed it over
  // itself instead (the browser then runs with the program's rights); empty otherwise.
  std::string fallback;
};

// Hands a URL to the system's default handler. On Windows through the desktop shell, so
// that a page opened by a program started elevated still opens in the user's unelevated
// browser.
UrlOpenResult open_url(const std::string& url);

// The name of the object the running program holds (installer/orvelvpn.nsi asks for it).
inline constexpr const char* RUNNING_MARKER_NAME = "Local\\OrvelVPN-running";

// Holds RUNNING_MARKER_NAME open for the rest of the process's life, so that the installer can
// tell that the program runs: the installer runs elevated and the program as the user, and a
// named object of the session is seen from both sides, whatever rights each has. Off
// Windows it does nothing.
void hold_running_marker();

}  // namespace orvelvpn::platform
