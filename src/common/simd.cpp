#include "common/simd.hpp"

#if ORVELVPN_X86_SIMD && defined(_MSC_VER) && !defined(__clang__)
#include <immintrin.h>
#include <intrin.h>
#endif

namespace orvelvpn::simd {

namespace {

Level detect() {
#if ORVELVPN_X86_SIMD && (defined(__GNUC__) || defined(__clang__))
  // The compiler's check includes the system's support for the wide registers (XGETBV).
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return Level::Avx2;
  if (__builtin_cpu_supports("ssse3")) return Level::Ssse3;
  return Level::Sse2;
#elif ORVELVPN_X86_SIMD && defined(_MSC_VER)
  int regs[4];
  __cpuid(regs, 0);
  const int top = regs[0];
  __cpuid(regs, 1);
  const bool ssse3 = (regs[2] & (1 << 9)) != 0;
  const bool os_saves_ymm = (regs[2] & (1 << 27)) != 0 && (_xgetbv(0) & 0x6) == 0x6;
  bool avx2 = false;
  if (top >= 7 && os_saves_ymm && (regs[2] & (1 << 28)) != 0) {
    __cpuidex(regs, 7, 0);
    avx2 = (regs[1] & (1 << 5)) != 0;
  }
  if (avx2) return Level::Avx2;
  if (ssse3) return Level::Ssse3;
  return Level::Sse2;
#else
  return Level::Scalar;
#endif
}

}  // namespace

Level best() {
  static const Level level = detect();
  return level;
}

}  // namespace orvelvpn::simd
