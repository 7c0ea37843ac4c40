#include "app/ui_tasks.hpp"

#include <QMetaObject>
#include <exception>
#include <iostream>

namespace orvelvpn::app {

void run_ui_task(const std::function<void()>& task) noexcept {
  try {
    task();
  } catch (const std::exception& e) {
    std::cerr << "Exception in UI task: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "Exception in UI task: unknown error" << std::endl;
  }
}

std::function<void()> guarded(std::function<void()> task) {
  return [task = std::move(task)] { run_ui_task(task); };
}

void UiPoster::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (!target_) return;
  // The lock keeps the target alive while the event is queued; Qt drops queued events of
  // an object that is destroyed later.
  QMetaObject::invokeMethod(
      target_, [task = std::move(task)] { run_ui_task(task); }, Qt::QueuedConnection);
}

void UiPoster::detach() {
  std::lock_guard lock(mutex_);
  target_ = nullptr;
}

}  // namespace orvelvpn::app
