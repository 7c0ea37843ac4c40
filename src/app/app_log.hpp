#pragma once

#include <string_view>

namespace orvelvpn::app {

// Appends one entry to logs/orvelvpn-app.log: the local time, a blank and the text without
// its trailing white space. Callable from any thread; never fails.
void add_log(std::string_view line) noexcept;

}  // namespace orvelvpn::app
