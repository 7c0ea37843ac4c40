#include "platform/cpus.hpp"

// clang-format off
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// clang-format on

#include <algorithm>
#include <bit>
#include <cstdint>
#include <thread>

namespace orvelvpn::platform {

std::size_t usable_cpu_count() {
  // The mask covers the process's processor group, which is where its threads run.
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    return static_cast<std::size_t>(std::popcount(static_cast<std::uint64_t>(process)));
  }
  return std::max(1U, std::thread::hardware_concurrency());
}

}  // namespace orvelvpn::platform
