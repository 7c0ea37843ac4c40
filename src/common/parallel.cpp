#include "common/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace orvelvpn {

namespace {

// Shared with the helpers, which may outlive the call: one that only gets a CPU after every
// part is taken finds none left and ends without touching the caller's part function.
struct Team {
  std::size_t parts = 0;
  const std::function<void(std::size_t)>* part = nullptr;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> finished{0};
  std::mutex mutex;
  std::condition_variable all_finished;

  void work() {
    for (std::size_t k; (k = next.fetch_add(1)) < parts;) {
      (*part)(k);
      if (finished.fetch_add(1) + 1 == parts) {
        const std::lock_guard lock(mutex);
        all_finished.notify_all();
      }
    }
  }
};

}  // namespace

void run_parts(std::size_t parts, std::size_t max_threads, const std::function<void(std::size_t)>& part) {
  const std::size_t threads = std::clamp<std::size_t>(max_threads, 1, std::max<std::size_t>(parts, 1));
  if (threads == 1) {
    for (std::size_t k = 0; k < parts; ++k) part(k);
    return;
  }
  auto team = std::make_shared<Team>();
  team->parts = parts;
  team->part = &part;
  // Helpers are not joined: on a busy machine one may wait long for a CPU, and the caller
  // must not wait for it when it has done the work itself. Only parts a helper has taken
  // are waited for.
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      std::thread([team] { team->work(); }).detach();
    } catch (const std::system_error&) {
      break;
    }
  }
  team->work();
  std::unique_lock lock(team->mutex);
  team->all_finished.wait(lock, [&] { return team->finished.load() == parts; });
}

}  // namespace orvelvpn
