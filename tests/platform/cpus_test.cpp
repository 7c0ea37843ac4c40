#include "platform/cpus.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#elif defined(_WIN32)
// clang-format off
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// clang-format on
#endif

namespace orvelvpn::platform {
namespace {

// Under a mask of one CPU and of two, the count is what the mask allows, not the machine's.
TEST(UsableCpus, FollowTheAffinityMask) {
  const std::size_t all = usable_cpu_count();
  ASSERT_GE(all, 1U);
  EXPECT_LE(all, std::max(1U, std::thread::hardware_concurrency()));
#if defined(__linux__)
  // On a thread of its own: the mask is the thread's, and the test's other threads keep theirs.
  std::vector<std::size_t> counts;
  std::thread([&] {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    cpu_set_t mask;
    CPU_ZERO(&mask);
    for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&mask) < 2; ++cpu) {
      if (!CPU_ISSET(cpu, &allowed)) continue;
      CPU_SET(cpu, &mask);
      ASSERT_EQ(sched_setaffinity(0, sizeof mask, &mask), 0);
      counts.push_back(usable_cpu_count());
    }
  }).join();
  ASSERT_FALSE(counts.empty());
  for (std::size_t i = 0; i < counts.size(); ++i) EXPECT_EQ(counts[i], i + 1);
#elif defined(_WIN32)
  DWORD_PTR process = 0, system = 0;
  ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
  const DWORD_PTR lowest = process & (~process + 1);
  if (SetProcessAffinityMask(GetCurrentProcess(), lowest)) {
    EXPECT_EQ(usable_cpu_count(), 1U);
    SetProcessAffinityMask(GetCurrentProcess(), process);
  }
#endif
}

}  // namespace
}  // namespace orvelvpn::platform
