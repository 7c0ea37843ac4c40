#pragma once

#include <cstddef>
#include <string>

namespace orvelvpn::test {

// `inner` inside `depth` levels of arrays and objects, alternating, as a hostile peer or a
// damaged file nests them.
std::string nested_json(std::size_t depth, const std::string& inner = "1");

}  // namespace orvelvpn::test
