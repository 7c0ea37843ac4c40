#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <mutex>

namespace orvelvpn::app {

// Runs a task of the UI thread. An exception ends the task only: it goes to the error
// output and the event loop goes on.
void run_ui_task(const std::function<void()>& task) noexcept;

// Wraps a task so that every call goes through run_ui_task (button commands, timers).
std::function<void()> guarded(std::function<void()> task);

// The way a worker reaches the UI thread. Workers keep a shared reference; once the target
// is gone (the window destroyed) posts are dropped instead of reaching a dead object.
class UiPoster {
 public:
  explicit UiPoster(QObject* target) : target_(target) {}

  // Queues the task on the target's thread; it runs when the event loop is idle.
  void post(std::function<void()> task);

  // Called by the target before it goes away.
  void detach();

 private:
  std::mutex mutex_;
  QObject* target_;
};

}  // namespace orvelvpn::app
