#include "support/processes.hpp"

#include "support/os.hpp"
#include "support/sing_box_standin.hpp"

namespace orvelvpn::test {

std::string probe() { return test_program_path("process_probe").string(); }

std::vector<std::string> lines_of(platform::Process& p) {
  auto out = p.output();
  std::vector<std::string> lines;
  std::string line;
  while (out->read_line(line)) lines.push_back(line);
  return lines;
}

bool process_gone(int pid) { return pid > 0 && !os::process_exists(pid); }

}  // namespace orvelvpn::test
