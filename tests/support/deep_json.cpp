/*
 * Builds nested JSON from alternating brackets.
 */
#include "support/deep_json.hpp"

namespace orvelvpn::test {

std::string nested_json(std::size_t depth, const std::string& inner) {
  std::string out;
  std::string close;
  for (std::size_t i = 0; i < depth; ++i) {
    out += i % 2 ? "{\"k\": " : "[";
    close += i % 2 ? '}' : ']';
  }
  out += inner;
  // Closers were gathered outermost first, hence reversed: depth 2 gives [{"k": 1}].
  out.append(close.rbegin(), close.rend());
  return out;
}

}  // namespace orvelvpn::test
