/*
 * Turns a text into a timestamped entry and appends it to the log file, which is opened and closed
 * again for each entry. The entry is composed before the lock is taken, so threads wait for each
 * other only around the directory check and the write.
 */
#include "app/app_log.hpp"

#include <cstdio>
#include <mutex>
#include <string>

#include "common/local_time.hpp"
#include "common/text.hpp"
#include "platform/paths.hpp"
#include "profile/data_files.hpp"

namespace orvelvpn::app {
namespace {

std::mutex& log_lock() {
  static std::mutex lock;
  return lock;
}

// Works on code points rather than bytes, so a white space character that takes several bytes in
// UTF-8 is removed whole.
std::string strip_trailing_white_space(std::string_view line) {
  std::u32string s = text::to_u32(line);
  while (!s.empty() && text::is_white_space(s.back())) s.pop_back();
  return text::from_u32(s);
}

}  // namespace

void add_log(std::string_view line) noexcept {
  try {
    std::string entry =
        format_local_time("%Y-%m-%d %H:%M:%S") + " " + strip_trailing_white_space(line) + "\n";
    entry = text::to_crlf(entry);  // the file is Windows text
    std::lock_guard lock(log_lock());
    profile::ensure_dirs();
    auto path = profile::LOG_DIR() / "orvelvpn-app.log";
#ifdef _WIN32
    FILE* f = _wfopen(path.c_str(), L"ab");
#else
    FILE* f = std::fopen(path.c_str(), "ab");
#endif
    if (!f) return;
    std::fwrite(entry.data(), 1, entry.size(), f);
    std::fclose(f);
  } catch (...) {
    // A lost log entry must never disturb the program.
  }
}

}  // namespace orvelvpn::app
