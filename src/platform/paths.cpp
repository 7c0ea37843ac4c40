/*
 * Turns environment text into paths: the profile directory, the temporary directory and the hits
 * of a search along a PATH-style list. Text and paths are converted through the two UTF-8 helpers,
 * so results do not depend on the narrow encoding of the system.
 */
#include "platform/paths.hpp"

namespace orvelvpn::platform {

std::filesystem::path path_from_utf8(const std::string& utf8) {
  // A char8_t string makes the path constructor read the bytes as UTF-8; a plain std::string would
  // be read in the native narrow encoding, which on Windows is usually a code page.
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
  const auto u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

std::filesystem::path user_profile_dir() {
  if (const auto profile = get_env("USERPROFILE"); !profile.empty()) return path_from_utf8(profile);
  const auto drive = get_env("HOMEDRIVE");
  const auto home_path = get_env("HOMEPATH");
  // Joined as text, not with the path operator: "C:" and "\Users\me" give "C:\Users\me". One of
  // the two being set is enough.
  if (!drive.empty() || !home_path.empty()) return path_from_utf8(drive + home_path);
#ifndef _WIN32
  if (const auto home = get_env("HOME"); !home.empty()) return path_from_utf8(home);
#endif
  return std::filesystem::current_path();
}

std::optional<std::filesystem::path> system_powershell_path() {
  auto candidate = powershell_location();
  std::error_code ec;
  // The error_code overload makes a failed check count as no file instead of throwing.
  if (!candidate || !std::filesystem::is_regular_file(*candidate, ec)) return std::nullopt;
  return candidate;
}

std::optional<std::filesystem::path> find_on_path(
    const std::string& name, const std::string& search_path,
    const std::function<bool(const std::filesystem::path&)>& usable,
    const std::optional<std::string>& empty_entry) {
#ifdef _WIN32
  constexpr char SEPARATOR = ';';
#else
  constexpr char SEPARATOR = ':';
#endif
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = search_path.find(SEPARATOR, begin);
    // With ':' as separator, "a::b" gives "a", "" and "b". A trailing separator, or an empty list,
    // also gives one empty entry.
    std::string dir = search_path.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    if (dir.empty() && empty_entry) dir = *empty_entry;
    if (!dir.empty()) {
      auto candidate = path_from_utf8(dir) / name;
      if (usable(candidate)) return candidate;
    }
    if (end == std::string::npos) return std::nullopt;
    begin = end + 1;
  }
}

std::filesystem::path temp_dir() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) return user_profile_dir();
  return dir;
}

}  // namespace orvelvpn::platform
