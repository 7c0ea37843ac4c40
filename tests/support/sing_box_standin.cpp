/*
 * Finds the helper programs in the build's test program directory and installs one of them under
 * the name sing-box has on the platform.
 */
#include "support/sing_box_standin.hpp"

namespace orvelvpn::test {

std::filesystem::path test_program_path(const std::string& name) {
#ifdef _WIN32
  return std::filesystem::path(ORVELVPN_TEST_PROGRAMS_DIR) / (name + ".exe");
#else
  return std::filesystem::path(ORVELVPN_TEST_PROGRAMS_DIR) / name;
#endif
}

std::string sing_box_file_name() {
#ifdef _WIN32
  return "sing-box.exe";
#else
  return "sing-box";
#endif
}

std::filesystem::path install_sing_box_standin(const std::filesystem::path& base_dir) {
  const auto target = base_dir / sing_box_file_name();
  std::filesystem::create_directories(base_dir);
  // Overwriting lets a test install into the same directory twice.
  std::filesystem::copy_file(test_program_path("sing_box_standin"), target,
                             std::filesystem::copy_options::overwrite_existing);
  // Adds owner rights to those the copy already has, so it can be run.
  std::filesystem::permissions(target, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
  return target;
}

}  // namespace orvelvpn::test
