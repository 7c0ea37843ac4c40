/*
 * Small helpers for process tests that write executable scripts, collect a child's output and tell
 * whether a pid is gone.
 */
#include "support/processes.hpp"

#include "support/os.hpp"
#include "support/sing_box_standin.hpp"
#include "support/temp_dir.hpp"

namespace orvelvpn::test {

std::string probe() { return test_program_path("process_probe").string(); }

void write_program(const std::filesystem::path& path, const std::string& text) {
  write_file(path, text);
  namespace fs = std::filesystem;
  // Sets mode 0755, replacing whatever mode the file had.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

std::vector<std::string> lines_of(platform::Process& p) {
  auto out = p.output();
  std::vector<std::string> lines;
  std::string line;
  while (out->read_line(line)) lines.push_back(line);
  return lines;
}

// On POSIX a child that has ended but was not yet waited for still exists, so reap it first.
bool process_gone(int pid) { return pid > 0 && !os::process_exists(pid); }

}  // namespace orvelvpn::test
