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

// Hands a URL to the system's default handler. False when the system reports a failure.
bool open_url(const std::string& url);

}  // namespace orvelvpn::platform
