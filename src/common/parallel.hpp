#pragma once

#include <cstddef>
#include <functional>

namespace orvelvpn {

// Runs part(0) .. part(parts - 1), each once, on up to max_threads threads: the calling
// thread and helpers, no more than the machine has cores. The parts are taken in turn, so a
// helper that starts late takes fewer; one that cannot be started leaves its share to the
// others. Returns when every part is done. part must not throw.
void run_parts(std::size_t parts, std::size_t max_threads, const std::function<void(std::size_t)>& part);

}  // namespace orvelvpn
