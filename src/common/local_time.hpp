#pragma once

#include <string>

namespace orvelvpn {

// The current local time in a strftime format, e.g. "%Y-%m-%d %H:%M:%S".
std::string format_local_time(const char* format);

}  // namespace orvelvpn
