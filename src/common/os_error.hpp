#pragma once

#include <string>
#include <system_error>

namespace orvelvpn {

// The system's text for an errno value, the one strerror() gives, but safe on any thread.
std::string os_error_text(int err);

// The text of an error code as valid UTF-8: Windows gives system messages in its ANSI code
// page, whose bytes beyond ASCII are replaced.
std::string os_error_text(const std::error_code& ec);

}  // namespace orvelvpn
