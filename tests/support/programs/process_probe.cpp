// A child for the process tests. Its arguments are: report words, then optionally "--"
// and a script (see standin_script.hpp). Report words, printed one line each:
//   args       every argument
//   cwd        the working directory
//   env=NAME   NAME's value, or "<unset>"
//   fds        the open descriptors above 2 (POSIX), or "none"
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "standin_script.hpp"

#ifndef _WIN32
#include <dirent.h>
#endif

namespace {

void line(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fputc('\n', stdout);
}

void report_fds() {
#ifndef _WIN32
  std::string open;
  if (DIR* d = opendir("/proc/self/fd")) {
    const int own = dirfd(d);
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const int fd = std::atoi(e->d_name);
      if (fd > 2 && fd != own) open += (open.empty() ? "" : " ") + std::to_string(fd);
    }
    closedir(d);
  }
  line(open.empty() ? "none" : open);
#else
  line("none");
#endif
}

std::string utf8(const std::filesystem::path& p) {
  const auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = standin::arguments(argc, argv);
  const int count = static_cast<int>(args.size());
  int i = 1;
  for (; i < count; ++i) {
    const std::string& word = args[i];
    if (word == "--") break;
    if (word == "args") {
      for (const std::string& arg : args) line(arg);
    } else if (word == "cwd") {
      line(utf8(std::filesystem::current_path()));
    } else if (word.rfind("env=", 0) == 0) {
      line(standin::environment(word.substr(4)).value_or("<unset>"));
    } else if (word == "fds") {
      report_fds();
    }
  }
  std::fflush(stdout);
  if (i + 1 < count) standin::run(args[i + 1]);
  return 0;
}
