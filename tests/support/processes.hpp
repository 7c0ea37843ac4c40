#pragma once

// What the process tests share: the probe program, reading a child's output, and whether a
// child is gone.
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace orvelvpn::test {

// The probe program built beside the tests (tests/support/programs/process_probe.cpp).
std::string probe();

// Every line of the child's output until it ends.
std::vector<std::string> lines_of(platform::Process& p);

// Whether no process with this id exists any more; false for an id that was never a child's.
bool process_gone(int pid);

}  // namespace orvelvpn::test
