#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvelvpn::updater {

inline constexpr const char* APPLY_SCRIPT_NAME = "OrvelVPN-apply-update.ps1";
inline constexpr const char* UPDATE_LOG_NAME = "OrvelVPN-update.log";

// Where the apply script goes and what it is told. Empty fields take the running
// program's values: the base directory, the temporary directory, the executable with links
// resolved, our process id, and for the elevated step of a target that needs rights its own
// folder, %ProgramData%\OrvelVPN (tests name another).
struct ApplyScriptOptions {
  std::filesystem::path base_dir;
  std::filesystem::path temp_dir;
  std::filesystem::path current_exe;
  std::optional<std::uint32_t> pid;
  std::filesystem::path private_root;
};

// Writes the PowerShell script that replaces the program in the base directory with the
// archive's payload, as UTF-8 with a byte-order mark (so Windows PowerShell reads non-ASCII
// paths right), replacing an earlier one; returns its path. The script checks the archive
// against zip_sha256 (64 hexadecimal digits, the verified checksum) once more before it
// extracts it. A base directory the user cannot write is updated by an elevated step that
// gets its whole text on its command line, works from its own copy of the archive in a
// folder only administrators can change, and reinstalls the tunnel service. A failed write,
// a malformed checksum or a path with a line break throws.
std::filesystem::path create_apply_script(const std::filesystem::path& zip_path,
                                          const std::string& zip_sha256,
                                          const ApplyScriptOptions& options = {});

// Starts a program without a console window and lets go of it: the program, then its
// arguments. Throws when it cannot be started.
using DetachedStarter = std::function<void(const std::vector<std::string>& args)>;

// Starts powershell.exe on the script, without waiting for it or keeping it. Throws
// orvelvpn::Error when PowerShell is missing or cannot be started. Tests hand in `start`.
void run_apply_script(const std::filesystem::path& script_path, const DetachedStarter& start = {});

}  // namespace orvelvpn::updater
