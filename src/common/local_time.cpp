/*
 * Formats the current time in the local time zone through a fixed stack buffer.
 */
#include "common/local_time.hpp"

#include <ctime>

namespace orvelvpn {

std::string format_local_time(const char* format) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &now);
#else
  localtime_r(&now, &tm);
#endif
  char buf[64];
  // At most 63 bytes fit beside the terminator; for longer text strftime returns 0 and the result
  // is empty.
  const size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace orvelvpn
