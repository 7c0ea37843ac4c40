#include "platform/cpus.hpp"

#include <algorithm>
#include <thread>

#if defined(__linux__)
#include <sched.h>

#include <memory>
#endif

namespace orvelvpn::platform {

std::size_t usable_cpu_count() {
#if defined(__linux__)
  // A mask of the default size fails with EINVAL on machines with more CPUs: grow it.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 16); cpus *= 2) {
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    const std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(CPU_ALLOC(cpus),
                                                               [](cpu_set_t* s) { CPU_FREE(s); });
    if (!set) break;
    CPU_ZERO_S(size, set.get());
    if (sched_getaffinity(0, size, set.get()) == 0) {
      return std::max(1, CPU_COUNT_S(size, set.get()));
    }
  }
#endif
  return std::max(1U, std::thread::hardware_concurrency());
}

}  // namespace orvelvpn::platform
