#pragma once

#include <filesystem>
#include <string>

namespace orvelvpn::test {

// A helper program built beside the tests (tests/support/programs/NAME.cpp).
std::filesystem::path test_program_path(const std::string& name);

// The sing-box file name on this system: "sing-box.exe" on Windows, "sing-box" elsewhere.
std::string sing_box_file_name();

// Copies the stand-in sing-box into base_dir under the sing-box file name (executable)
// and returns the copy's path. What it does is set through ORVELVPN_STANDIN_SCRIPT.
std::filesystem::path install_sing_box_standin(const std::filesystem::path& base_dir);

}  // namespace orvelvpn::test
