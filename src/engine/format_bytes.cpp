#include "engine/format_bytes.hpp"

#include <array>
#include <charconv>

namespace orvelvpn::engine {

std::string format_bytes(double count) {
  static constexpr std::array<const char*, 4> UNITS = {"Б", "КБ", "МБ", "ГБ"};
  double amount = count > 0 ? count : 0.0;
  for (size_t i = 0; i < UNITS.size(); ++i) {
    if (amount < 1024 || i + 1 == UNITS.size()) {
      // to_chars rounds the exact binary value, ties to even, as the counters expect.
      char buf[64];
      const auto res = std::to_chars(buf, buf + sizeof buf, amount, std::chars_format::fixed, i == 0 ? 0 : 1);
      return std::string(buf, res.ptr) + " " + UNITS[i];
    }
    amount /= 1024;
  }
  return {};
}

}  // namespace orvelvpn::engine
