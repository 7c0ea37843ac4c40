/*
 * Takes over the place where the program looks for PowerShell: on Windows by parking the system's
 * copy under a named mutex, elsewhere by making PATH a temporary directory. install() and remove()
 * touch only path_. On Windows the destructor body puts the parked copy back before hold_ is
 * destroyed, so the lock is released last.
 */
#include "support/powershell_standin.hpp"

#include <optional>
#include <stdexcept>
#include <system_error>

#include "platform/paths.hpp"
#include "support/temp_dir.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace orvelvpn::test {
namespace fs = std::filesystem;

#ifdef _WIN32
struct PowerShellStandIn::Hold {
  HANDLE lock = nullptr;
  fs::path parked;
  ~Hold() {
    // Null if the constructor threw before it had the mutex.
    if (lock) {
      ReleaseMutex(lock);
      CloseHandle(lock);
    }
  }
};

PowerShellStandIn::PowerShellStandIn() : hold_(std::make_unique<Hold>()) {
  const auto where = platform::powershell_location();
  if (!where) throw std::runtime_error("no system directory");
  path_ = *where;
  hold_->lock = CreateMutexW(nullptr, FALSE, L"Local\\OrvelVPNTestPowerShell");
  if (!hold_->lock) throw std::runtime_error("no lock for the PowerShell stand-in");
  WaitForSingleObject(hold_->lock, INFINITE);  // an abandoned lock is ours too
  hold_->parked = path_;
  hold_->parked += ".parked-by-test";
  std::error_code ec;
  fs::create_directories(path_.parent_path(), ec);
  // A test that died left the system's copy parked: that one stays the one to put back.
  if (fs::exists(hold_->parked, ec)) {
    fs::remove(path_, ec);
  } else if (fs::exists(path_, ec)) {
    fs::rename(path_, hold_->parked, ec);
  }
}

PowerShellStandIn::~PowerShellStandIn() {
  std::error_code ec;
  fs::remove(path_, ec);
  if (fs::exists(hold_->parked, ec)) fs::rename(hold_->parked, path_, ec);
}
#else
struct PowerShellStandIn::Hold {
  TempDir bin;
  // Declared after `bin` and so destroyed first: the PATH override ends before its directory goes.
  std::optional<ScopedEnv> path;
};

PowerShellStandIn::PowerShellStandIn() : hold_(std::make_unique<Hold>()) {
  path_ = hold_->bin.path() / "powershell.exe";
  hold_->path.emplace("PATH", hold_->bin.path().string());
}

PowerShellStandIn::~PowerShellStandIn() = default;
#endif

void PowerShellStandIn::install(const std::string& bytes) { write_file(path_, bytes); }

void PowerShellStandIn::remove() {
  std::error_code ec;
  fs::remove(path_, ec);
}

}  // namespace orvelvpn::test
