#pragma once

#include <cstdint>
#include <string>

namespace orvelvpn::engine {

// A byte count as the window shows it: "1023 Б", "1.2 КБ", ... up to "ГБ".
std::string format_bytes(double count);

}  // namespace orvelvpn::engine
