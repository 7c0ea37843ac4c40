#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "profile/records.hpp"

namespace orvelvpn::engine {

inline constexpr const char* NO_TUNNELS_MESSAGE =
    "Для выбранной страны нет доступных туннелей. Обновите доступ.";
inline constexpr const char* NO_SING_BOX_MESSAGE = "Не найден sing-box.exe рядом с приложением";
inline constexpr const char* START_FAILED_PREFIX =
    "TUN-подключение не поднялось. Системный proxy не включался. Причина: ";
// Our own causes for a process that goes away while start still waits or checks: stopped
// by another caller (the tick found it dead, a reset, the expiry, exit), or exited by
// itself after the first check.
inline constexpr const char* STOPPED_DURING_START_MESSAGE = "sing-box остановлен во время подключения";

inline constexpr std::chrono::seconds ORPHAN_CLEANUP_TIMEOUT{5};

// Line end of sing-box.log: a text file in the system's own form.
#ifdef _WIN32
inline constexpr const char* SING_BOX_LOG_LINE_BREAK = "\r\n";
#else
inline constexpr const char* SING_BOX_LOG_LINE_BREAK = "\n";
#endif

namespace detail {

// "sing-box завершился сразу после запуска, код {code}".
std::string _early_exit_message(std::uint32_t code);
// "sing-box завершился во время подключения, код {code}".
std::string _exited_during_start_message(std::uint32_t code);

// "{kind}: {count}" per kind in order of first appearance, joined with ", ".
std::string _selection_summary(const profile::StoredProfile& profile, const std::vector<int>& selection);

// The line without its trailing white space (Unicode White_Space).
std::string _strip_trailing_space(const std::string& line);

// The line without terminal control sequences: CSI (ESC [ or U+009B, up to its final byte)
// and OSC (ESC ] or U+009D, up to BEL or ST). sing-box colours its level names with them.
// One cut off by the line's end is dropped to the end; the rest of the text stays.
std::string _strip_escape_sequences(const std::string& line);

// The PowerShell text that stops orphaned sing-box processes; it takes the base directory
// and the configuration path from ORVELVPN_BASE_DIR and ORVELVPN_CONFIG_PATH.
std::string _orphan_cleanup_script();

// The PowerShell command for it, the two paths in the child's environment only. The base
// directory ends with a separator there, so that its prefix test cannot take a sibling
// directory (…\OrvelVPN2) for it. `powershell` is the program to run, by its full path.
platform::ProcessSpec _orphan_cleanup_command(const std::filesystem::path& base_dir,
                                              const std::filesystem::path& config_path,
                                              const std::filesystem::path& powershell);

}  // namespace detail

}  // namespace orvelvpn::engine
