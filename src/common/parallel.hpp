#pragma once

#include <cstddef>
#include <functional>

namespace orvelvpn {

// Runs part(0) .. part(parts - 1), each once, on up to `threads` threads: the calling thread
// and helpers. The caller decides how many pay off (platform::usable_cpu_count() bounds
// them); one thread runs every part inline. The parts are taken in turn, so a helper that
// starts late takes fewer, and one that only starts after the last part is taken is not
// waited for; one that cannot be started leaves its share to the others. Returns when every
// part is done. part must not throw.
void run_parts(std::size_t parts, std::size_t threads, const std::function<void(std::size_t)>& part);

}  // namespace orvelvpn
