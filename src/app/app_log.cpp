#include "app/app_log.hpp"

#include <mutex>
#include <string>

#include "common/local_time.hpp"
#include "common/text.hpp"
#include "platform/files.hpp"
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
    // Rotated at its cap; never through a link planted in the data directory.
    platform::append_to_log(profile::APP_LOG_FILE(), entry);
  } catch (...) {
    // A lost log entry must never disturb the program.
  }
}

}  // namespace orvelvpn::app
