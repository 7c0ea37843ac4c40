#include "common/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace orvelvpn {

namespace {

// One call's parts, shared with the helpers, which may come to it late: one that only gets
// a CPU after every part is taken finds none left and never touches the caller's function.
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

// Helpers wait here between calls: starting a thread costs tens of microseconds, as much as
// a part. They are detached and never end, like the program's other workers, and only ever
// hold teams, never the caller's data.
class Helpers {
 public:
  // Hands the team to up to `count` helpers, starting more when too few are waiting.
  void lend(const std::shared_ptr<Team>& team, std::size_t count) {
    std::size_t woken = 0;
    {
      const std::lock_guard lock(mutex_);
      for (std::size_t i = 0; i < count; ++i) jobs_.push_back(team);
      for (std::size_t n = waiting_; n < count && started_ < MAX_HELPERS; ++n) {
        try {
          std::thread([this] { serve(); }).detach();
          ++started_;
        } catch (const std::system_error&) {
          break;  // the others, and the caller, take its share
        }
      }
      woken = std::min(count, waiting_);
    }
    for (std::size_t i = 0; i < woken; ++i) wake_.notify_one();
  }

 private:
  static constexpr std::size_t MAX_HELPERS = 64;

  [[noreturn]] void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++waiting_;
      wake_.wait(lock, [&] { return !jobs_.empty(); });
      --waiting_;
      const std::shared_ptr<Team> team = std::move(jobs_.back());
      jobs_.pop_back();
      lock.unlock();
      team->work();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::shared_ptr<Team>> jobs_;
  std::size_t waiting_ = 0;
  std::size_t started_ = 0;
};

Helpers& helpers() {
  // Never destroyed: helpers may still be waiting on it while the program ends.
  static Helpers* const instance = new Helpers;
  return *instance;
}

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
  // On a busy machine a helper may get a CPU only after the caller has done the work
  // itself: only parts a helper has taken are waited for.
  helpers().lend(team, threads - 1);
  team->work();
  std::unique_lock lock(team->mutex);
  team->all_finished.wait(lock, [&] { return team->finished.load() == parts; });
}

}  // namespace orvelvpn
