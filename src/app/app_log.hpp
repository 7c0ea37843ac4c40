#pragma once

#include <string_view>

namespace orvelvpn::app {

// Appends one entry to logs/orvelvpn-app.log: the local time, a blank and the text without
// its trailing white space. At platform::LOG_SIZE_CAP the log becomes orvelvpn-app.log.1
// and a new one begins. Callable from any thread; never fails.
void add_log(std::string_view line) noexcept;

}  // namespace orvelvpn::app
