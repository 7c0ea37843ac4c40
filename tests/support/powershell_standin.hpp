#pragma once

// A stand-in powershell.exe where the program looks for Windows PowerShell.
#include <filesystem>
#include <memory>
#include <string>

namespace orvelvpn::test {

// For the scope, the place platform::system_powershell_path looks holds no PowerShell until
// install() puts a file there. On Windows that is the system directory's copy (under Wine,
// in the prefix): whatever was there is parked and put back at the end, and a lock that every
// test process shares keeps two tests from doing so at once. Elsewhere it is a directory of
// its own made the whole of PATH.
class PowerShellStandIn {
 public:
  PowerShellStandIn();
  ~PowerShellStandIn();
  PowerShellStandIn(const PowerShellStandIn&) = delete;
  PowerShellStandIn& operator=(const PowerShellStandIn&) = delete;

  // Where the program looks.
  const std::filesystem::path& path() const { return path_; }
  void install(const std::string& bytes = "");
  void remove();

 private:
  struct Hold;
  std::unique_ptr<Hold> hold_;
  std::filesystem::path path_;
};

}  // namespace orvelvpn::test
