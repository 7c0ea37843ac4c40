#pragma once

// What the process tests share: the probe program, stand-in programs, reading a child's
// output, and whether a child is gone.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace orvelvpn::test {

// The probe program built beside the tests (tests/support/programs/process_probe.cpp).
std::string probe();

// Writes a stand-in program (a script with its #! line) to `path` and makes it executable.
void write_program(const std::filesystem::path& path, const std::string& text);

// Every line of the child's output until it ends.
std::vector<std::string> lines_of(platform::Process& p);

// Whether no process with this id exists any more; false for an id that was never a child's.
bool process_gone(int pid);

}  // namespace orvelvpn::test
