#pragma once

#include <vector>

#include "common/simd.hpp"

namespace orvelvpn::test {

// Every level of vector code this CPU runs, the scalar twin first: the tests run each.
inline std::vector<simd::Level> simd_levels() {
  std::vector<simd::Level> out;
  for (simd::Level level : {simd::Level::Scalar, simd::Level::Sse2, simd::Level::Ssse3, simd::Level::Avx2}) {
    if (level <= simd::best()) out.push_back(level);
  }
  return out;
}

}  // namespace orvelvpn::test
