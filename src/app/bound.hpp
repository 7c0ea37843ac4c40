#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace orvelvpn::app {

// A value of the window that a widget shows. Setting it updates every bound widget at
// once, on the calling (UI) thread.
template <class T>
class Bound {
 public:
  explicit Bound(T value = T{}) : value_(std::move(value)) {}
  Bound(const Bound&) = delete;
  Bound& operator=(const Bound&) = delete;

  const T& get() const { return value_; }

  void set(T value) {
    value_ = std::move(value);
    for (const auto& observer : observers_) observer(value_);
  }

  // The observer sees the current value at once and every later one.
  void observe(std::function<void(const T&)> observer) {
    observer(value_);
    observers_.push_back(std::move(observer));
  }

 private:
  T value_;
  std::vector<std::function<void(const T&)>> observers_;
};

}  // namespace orvelvpn::app
