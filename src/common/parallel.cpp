#include "common/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace orvelvpn {

void run_parts(std::size_t parts, std::size_t max_threads, const std::function<void(std::size_t)>& part) {
  const std::size_t threads = std::clamp<std::size_t>(max_threads, 1, std::max<std::size_t>(parts, 1));
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t k; (k = next.fetch_add(1)) < parts;) part(k);
  };
  std::vector<std::thread> helpers;
  helpers.reserve(threads - 1);
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
  for (auto& helper : helpers) helper.join();
}

}  // namespace orvelvpn
