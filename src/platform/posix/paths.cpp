#include "platform/paths.hpp"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace orvelvpn::platform {

std::string get_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value ? std::string(value) : std::string();
}

bool has_env(const std::string& name) { return std::getenv(name.c_str()) != nullptr; }

std::filesystem::path executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

}  // namespace orvelvpn::platform
