// A program that starts one child and then waits to be killed, for the kill-on-close job
// test. Arguments: "job" or "free" (whether the child gets kill_with_parent), then the
// child's command. Prints the child's process id on a line of its own.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/process.hpp"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  orvelvpn::platform::ProcessSpec spec;
  spec.args.assign(argv + 2, argv + argc);
  spec.kill_with_parent = std::string(argv[1]) == "job";
  auto child = orvelvpn::platform::Process::start(spec);
  std::printf("%u\n", static_cast<unsigned>(child->pid()));
  std::fflush(stdout);
  for (;;) Sleep(1000);
}
