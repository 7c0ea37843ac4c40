#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvelvpn::platform {

// One argument quoted so that CommandLineToArgvW (and the C runtime) gives it back
// unchanged: empty, or holding a blank, tab, line feed, vertical tab or quote, it is
// enclosed in double quotes; a quote is preceded by a backslash, and backslashes that
// come before a quote or the closing quote are doubled.
std::string quote_windows_argument(std::string_view arg);

// A whole command line. The first argument (the program) follows the parser's own rule
// for it: enclosed in quotes when it holds a blank or tab, backslashes kept as they are;
// a program path cannot hold a quote, so one there throws orvelvpn::Error.
std::string windows_command_line(const std::vector<std::string>& args);

}  // namespace orvelvpn::platform
