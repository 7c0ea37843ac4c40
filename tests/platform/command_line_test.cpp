#include "platform/command_line.hpp"

#include <gtest/gtest.h>

#include "common/error.hpp"

namespace orvelvpn::platform {
namespace {

// How CommandLineToArgvW splits a command line (the documented rules), so each case is
// checked by going back as well as by its exact text.
std::vector<std::string> split_like_windows(const std::string& line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  std::string program;
  if (!line.empty() && line[0] == '"') {
    const auto end = line.find('"', 1);
    program = line.substr(1, end - 1);
    i = end == std::string::npos ? line.size() : end + 1;
  } else {
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') program += line[i++];
  }
  args.push_back(program);
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size()) {
      const char c = line[i];
      if (c == '\\') {
        std::size_t n = 0;
        while (i < line.size() && line[i] == '\\') ++n, ++i;
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
      } else if (c == '"') {
        quoted = !quoted;
        ++i;
      } else if (!quoted && (c == ' ' || c == '\t')) {
        break;
      } else {
        arg += c;
        ++i;
      }
    }
    args.push_back(arg);
  }
  return args;
}

TEST(WindowsCommandLine, QuotesSoThatTheParserGivesEveryArgumentBack) {
  const std::string P = R"(C:\Program Files\Orvel VPN\sing-box.exe)";
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{R"(C:\app\sing-box.exe)", "run", "-c", R"(C:\data\sing-box.json)"},
       R"(C:\app\sing-box.exe run -c C:\data\sing-box.json)"},
      {{P, "-c", R"(C:\Users\Иван Петров\sing-box.json)"},
       R"("C:\Program Files\Orvel VPN\sing-box.exe" -c "C:\Users\Иван Петров\sing-box.json")"},
      {{"p", ""}, R"(p "")"},
      {{"p", "a\tb"}, "p \"a\tb\""},
      {{"p", "line one\nline two"}, "p \"line one\nline two\""},
      {{"p", R"(say "hi")"}, R"(p "say \"hi\"")"},
      {{"p", R"(a"b)"}, R"(p "a\"b")"},
      {{"p", R"(dir\ )"}, R"(p "dir\ ")"},
      {{"p", R"(C:\dir with blank\)"}, R"(p "C:\dir with blank\\")"},
      {{"p", R"(ends\\)"}, R"(p ends\\)"},
      {{"p", R"(a\\"b)"}, R"(p "a\\\\\"b")"},
      {{"p", R"(\\server\share\)"}, R"(p \\server\share\)"},
      {{"p", R"(x \\)"}, R"(p "x \\\\")"},
  };
  for (const auto& c : cases) {
    const std::string line = windows_command_line(c.args);
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(split_like_windows(line), c.args) << line;
  }
}

TEST(WindowsCommandLine, RefusesAQuoteInTheProgramPath) {
  EXPECT_THROW(windows_command_line({R"(C:\a"b.exe)", "x"}), Error);
}

}  // namespace
}  // namespace orvelvpn::platform
