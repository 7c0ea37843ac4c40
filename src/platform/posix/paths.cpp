#include "platform/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace orvelvpn::platform {

// The program never changes its environment once running (only tests set variables, before
// the code they test runs), so the reads cannot race a write.
std::string get_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());  // NOLINT(concurrency-mt-unsafe): no writer, see above
  return value ? std::string(value) : std::string();
}

bool has_env(const std::string& name) {
  return std::getenv(name.c_str()) != nullptr;  // NOLINT(concurrency-mt-unsafe): no writer, see above
}

std::filesystem::path executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

std::optional<std::filesystem::path> powershell_location() {
  return find_on_path("powershell.exe", get_env("PATH"), [](const std::filesystem::path& candidate) {
    std::error_code ec;
    return std::filesystem::is_regular_file(candidate, ec);
  });
}

void create_private_directories(const std::filesystem::path& dir, std::error_code& ec) {
  ec.clear();
  std::error_code probe;
  if (std::filesystem::is_directory(dir, probe)) return;
  const auto parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return;
  }
  // Created with its mode rather than changed after, so it is never open to others.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) ec.assign(errno, std::generic_category());
}

}  // namespace orvelvpn::platform
