#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

namespace orvelvpn::platform {

// The user's profile directory: USERPROFILE, else HOMEDRIVE followed by HOMEPATH; on
// POSIX also HOME last. Read each time, so a test can point it at its own directory.
std::filesystem::path user_profile_dir();

// The user's temporary directory.
std::filesystem::path temp_dir();

// The full path of the running executable.
std::filesystem::path executable_path();

// UTF-8 text <-> path, the same on every system (UTF-16 only inside win32 code).
std::filesystem::path path_from_utf8(const std::string& utf8);
std::string path_to_utf8(const std::filesystem::path& path);

// Where Windows keeps Windows PowerShell: the system directory (GetSystemDirectoryW, not an
// environment variable anyone may set) followed by WindowsPowerShell\v1.0\powershell.exe,
// whether it is there or not. Off Windows, which keeps none, the first powershell.exe on PATH
// (where tests put their stand-in); nothing when there is none.
std::optional<std::filesystem::path> powershell_location();

// That copy, when it is a file. PowerShell is started by this full path only, never by its
// bare name, so no powershell.exe in the working directory or on PATH is picked up instead.
std::optional<std::filesystem::path> system_powershell_path();

// Makes a directory and any missing parents, the directory itself for this user only:
// on POSIX mode 0700, on Windows with the ACL inherited from its parent (the profile
// folder's is per user already). An existing directory is left as it is.
void create_private_directories(const std::filesystem::path& dir, std::error_code& ec);

// Reads an environment variable as UTF-8; empty when unset. The one place the program reads
// its environment: elsewhere call these rather than getenv.
std::string get_env(const std::string& name);
bool has_env(const std::string& name);

// The first `dir / name` that `usable` accepts, `dir` going through the entries of a PATH-style
// list in order (';' between them on Windows, ':' elsewhere). An empty entry stands for
// `empty_entry` when one is given and is skipped otherwise: POSIX exec reads it as the working
// directory, which a search for a program we trust must not.
std::optional<std::filesystem::path> find_on_path(
    const std::string& name, const std::string& search_path,
    const std::function<bool(const std::filesystem::path&)>& usable,
    const std::optional<std::string>& empty_entry = std::nullopt);

}  // namespace orvelvpn::platform
