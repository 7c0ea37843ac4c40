#include "common/os_error.hpp"

#include <cstring>

#include "common/text.hpp"

namespace orvelvpn {

namespace {

// strerror_r comes in two forms: the GNU one returns the text, the POSIX one fills the buffer.
[[maybe_unused]] std::string strerror_result(const char* text, const char* /*buffer*/, int /*err*/) {
  return text;
}
[[maybe_unused]] std::string strerror_result(int rc, const char* buffer, int err) {
  if (rc != 0) return "Unknown error " + std::to_string(err);
  return buffer;
}

}  // namespace

std::string os_error_text(int err) {
  char buffer[256] = {0};
#ifdef _WIN32
  if (::strerror_s(buffer, sizeof buffer, err) != 0) return "Unknown error " + std::to_string(err);
  return buffer;
#else
  return strerror_result(::strerror_r(err, buffer, sizeof buffer), buffer, err);
#endif
}

std::string os_error_text(const std::error_code& ec) { return text::utf8_lossy(ec.message()); }

}  // namespace orvelvpn
