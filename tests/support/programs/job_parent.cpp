// A program that starts one child and then waits to be killed, for the kill-with-parent
// tests. Arguments: "job" or "free" (whether the child gets kill_with_parent), then the
// child's command. The child is started from a thread that ends at once, as the program's
// connect worker does. Prints the child's process id on a line of its own.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  orvelvpn::platform::ProcessSpec spec;
  spec.args.assign(argv + 2, argv + argc);
  spec.kill_with_parent = std::string(argv[1]) == "job";
  std::shared_ptr<orvelvpn::platform::Process> child;
  std::thread([&] { child = orvelvpn::platform::Process::start(spec); }).join();
  std::printf("%u\n", static_cast<unsigned>(child->pid()));
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
