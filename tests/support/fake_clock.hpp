#pragma once

// A clock for window tests: it keeps every timer the window arms instead of running it, and
// a test fires the ones it wants, at once.
#include <QObject>
#include <QPointer>
#include <chrono>
#include <functional>
#include <vector>

#include "app/services.hpp"
#include "app/ui_tasks.hpp"

namespace orvelvpn::test {

class FakeClock final : public app::Clock {
 public:
  struct Timer {
    QPointer<QObject> context;
    std::chrono::milliseconds delay;
    std::function<void()> task;
  };
  void single_shot(QObject* context, std::chrono::milliseconds delay, std::function<void()> task) override {
    timers.push_back({context, delay, std::move(task)});
  }
  std::vector<int> delays() const {
    std::vector<int> out;
    for (const auto& t : timers) out.push_back(static_cast<int>(t.delay.count()));
    return out;
  }
  // Runs the first armed timer of that delay as its timer would; false when none is armed.
  bool fire(int delay_ms) {
    for (auto it = timers.begin(); it != timers.end(); ++it) {
      if (it->delay.count() != delay_ms) continue;
      auto task = std::move(it->task);
      timers.erase(it);
      app::run_ui_task(task);
      return true;
    }
    return false;
  }
  // How many timers of that delay are armed.
  int armed(int delay_ms) const {
    int n = 0;
    for (const auto& t : timers) n += t.delay.count() == delay_ms;
    return n;
  }
  std::vector<Timer> timers;
};

}  // namespace orvelvpn::test
