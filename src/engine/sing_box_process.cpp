// Where sing-box lives, and the clean-up of sing-box processes an earlier run left behind.
// Apart from the controller, so that what needs only these (the apply script) links without
// the health check's HTTP client.
#include <system_error>
#include <thread>

#include "build_config.hpp"
#include "dev_base_dir.hpp"
#include "engine/controller.hpp"
#include "engine/controller_internal.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "profile/data_files.hpp"

namespace orvelvpn::engine {

namespace detail {

std::string _orphan_cleanup_script() {
  // The paths come from the environment, so no quoting of them can change the script.
  // An empty value matches nothing: StartsWith("") would take every sing-box.exe.
  return "$ErrorActionPreference = 'SilentlyContinue'\n"
         "$base = $env:ORVELVPN_BASE_DIR\n"
         "$config = $env:ORVELVPN_CONFIG_PATH\n"
         "Get-CimInstance -ClassName Win32_Process -Filter \"name = 'sing-box.exe'\" | Where-Object {\n"
         "  ($base -and $_.ExecutablePath -and "
         "$_.ExecutablePath.StartsWith($base, [System.StringComparison]::OrdinalIgnoreCase)) -or\n"
         "  ($config -and $_.CommandLine -and $_.CommandLine.Contains($config))\n"
         "} | ForEach-Object {\n"
         "  Stop-Process -Id $_.ProcessId -Force\n"
         "}\n";
}

platform::ProcessSpec _orphan_cleanup_command(const std::filesystem::path& base_dir,
                                              const std::filesystem::path& config_path,
                                              const std::filesystem::path& powershell) {
  platform::ProcessSpec spec;
  spec.args = {platform::path_to_utf8(powershell),
               "-NoProfile",
               "-ExecutionPolicy",
               "Bypass",
               "-Command",
               _orphan_cleanup_script()};
  std::string base = platform::path_to_utf8(base_dir);
  if (!base.empty() && base.back() != '\\' && base.back() != '/') base += '\\';
  spec.extra_env = {{"ORVELVPN_BASE_DIR", base},
                    {"ORVELVPN_CONFIG_PATH", platform::path_to_utf8(config_path)}};
  spec.kill_with_parent = true;
  return spec;
}

}  // namespace detail

// --- free functions --------------------------------------------------------------------

std::filesystem::path app_base_dir() {
  std::error_code ec;
  if constexpr (build::INSTALLED_BUILD) {
    const auto exe = platform::executable_path();
    auto resolved = std::filesystem::canonical(exe, ec);
    return (ec ? std::filesystem::absolute(exe) : resolved).parent_path();
  } else {
    // A development build runs from a build tree that holds neither sing-box nor the
    // pictures; the build setting ORVELVPN_DEV_BASE_DIR (the source tree's root unless set)
    // says where they are.
    const std::filesystem::path source(build::DEV_BASE_DIR);
    auto resolved = std::filesystem::canonical(source, ec);
    return ec ? source : resolved;
  }
}

std::filesystem::path sing_box_path(const std::filesystem::path& base_dir) {
#ifdef _WIN32
  return base_dir / "sing-box.exe";
#else
  return base_dir / "sing-box";
#endif
}

std::filesystem::path sing_box_path() { return sing_box_path(app_base_dir()); }

void cleanup_orphaned_sing_box() {
  try {
    cleanup_orphaned_sing_box(app_base_dir(), profile::SING_BOX_CONFIG_PATH());
  } catch (...) {
  }
}

void cleanup_orphaned_sing_box(const std::filesystem::path& base_dir,
                               const std::filesystem::path& config_path) {
#ifdef _WIN32
  try {
    const auto program = platform::system_powershell_path();
    if (!program) return;
    auto powershell =
        platform::Process::start(detail::_orphan_cleanup_command(base_dir, config_path, *program));
    // Drained and dropped, so a talkative PowerShell never blocks on a full pipe.
    std::thread([output = powershell->output()] {
      try {
        output->read_all();
      } catch (...) {
      }
    }).detach();
    if (!powershell->wait_for(ORPHAN_CLEANUP_TIMEOUT)) powershell->kill();
  } catch (...) {
  }
#else
  (void)base_dir;
  (void)config_path;
#endif
}

}  // namespace orvelvpn::engine
