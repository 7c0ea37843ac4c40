#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvelvpn::updater {

// The values fixed into the apply script.
struct ApplyScriptValues {
  std::string log_path;
  std::string zip_path;
  std::string zip_sha256;  // lower-case hexadecimal, checked again before extraction
  std::string target_dir;
  std::string current_exe;
  std::uint32_t pid = 0;
  std::string private_root;  // empty: the elevated run's own folder, %ProgramData%\OrvelVPN
};

namespace detail {

// A PowerShell single-quoted literal. PowerShell also ends such a literal at the
// typographic single quotes, so those are doubled as well.
std::string _ps_quote(std::string_view text);

// The whole script text, with CR LF line ends and without the byte-order mark. It carries
// the elevated step's text as one more literal. Throws on a path with a line break.
std::string _compose_apply_script(const ApplyScriptValues& values);

// The elevated step's text, with CR LF line ends: what the script hands to an elevated
// PowerShell as -EncodedCommand.
std::string _compose_elevated_script(const ApplyScriptValues& values);

// powershell.exe as the system has it (platform::system_powershell_path), or nothing when it
// is missing.
std::optional<std::filesystem::path> _find_powershell();

}  // namespace detail

}  // namespace orvelvpn::updater
