#pragma once

#include <cstddef>

namespace orvelvpn::platform {

// How many CPUs the process may run on, at least 1: its affinity mask (on Linux the calling
// thread's, which the threads it starts inherit). The machine's core count overstates it
// whenever a mask is set.
std::size_t usable_cpu_count();

}  // namespace orvelvpn::platform
