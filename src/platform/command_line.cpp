#include "platform/command_line.hpp"

#include "common/error.hpp"

namespace orvelvpn::platform {

std::string quote_windows_argument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // 2n+1 backslashes before a quote give n backslashes and a literal quote.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Before the closing quote, 2n backslashes give n.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string windows_command_line(const std::vector<std::string>& args) {
  std::string line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i == 0) {
      const std::string& program = args[0];
      if (program.find('"') != std::string::npos) {
        throw Error("program path holds a quote: " + program, ErrorKind::ValueError);
      }
      // The program name ends at the next quote, or at the first blank when unquoted;
      // backslashes are not special in it.
      if (program.empty() || program.find_first_of(" \t") != std::string::npos) {
        line += "\"" + program + "\"";
      } else {
        line += program;
      }
    } else {
      line += ' ';
      line += quote_windows_argument(args[i]);
    }
  }
  return line;
}

}  // namespace orvelvpn::platform
