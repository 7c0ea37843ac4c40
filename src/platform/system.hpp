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
// that a page opened by the elevated program opens in the user's unelevated browser.
UrlOpenResult open_url(const std::string& url);

}  // namespace orvelvpn::platform
