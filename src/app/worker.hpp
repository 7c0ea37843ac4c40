#pragma once

// The one way the window runs work off the UI thread: a detached worker that catches what
// the work throws and hands the outcome back through the poster.
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "app/ui_tasks.hpp"
#include "app/workflows_internal.hpp"
#include "report/error_report.hpp"

namespace orvelvpn::app {

using report::ReportContext;
using report::ReportError;

// What a worker's failure trace names (see detail::_capture_failure). A work that takes a
// std::string_view& gets step and moves it on as it goes.
struct WorkerName {
  std::string_view worker;
  std::string_view operation;
  std::string_view step;
};

// What a worker ended with: the value of its work (std::monostate for none), or the failure.
template <typename T>
struct WorkerOutcome {
  std::optional<T> value;
  ReportError failure;  // set when value is empty

  explicit operator bool() const { return value.has_value(); }
};

namespace detail {

template <typename Work>
auto run_work(Work& work, std::string_view& step) {
  if constexpr (std::is_invocable_v<Work&, std::string_view&>) {
    if constexpr (std::is_void_v<std::invoke_result_t<Work&, std::string_view&>>) {
      work(step);
      return std::monostate{};
    } else {
      return work(step);
    }
  } else if constexpr (std::is_void_v<std::invoke_result_t<Work&>>) {
    work();
    return std::monostate{};
  } else {
    return work();
  }
}

}  // namespace detail

// Runs work on a detached thread. What it throws becomes a ReportError named by name and
// the step it had reached. on_failure, unless null, sees that failure on the worker, for
// log lines that must not wait for the UI thread or the window. on_done, unless null, then
// gets the outcome on the UI thread; the poster drops it once the window is gone, so a
// window pointer captured by on_done is alive whenever it runs. work must hold copies of
// what it uses: the window may be gone while it runs.
template <typename Work, typename Done, typename Failed = std::nullptr_t>
void run_worker(std::shared_ptr<UiPoster> poster, WorkerName name, Work work, Done on_done,
                Failed on_failure = nullptr) {
  std::thread([poster = std::move(poster), name, work = std::move(work), on_done = std::move(on_done),
               on_failure = std::move(on_failure)]() mutable {
    using Value = decltype(detail::run_work(work, name.step));
    WorkerOutcome<Value> outcome;
    std::string_view step = name.step;
    try {
      outcome.value = detail::run_work(work, step);
    } catch (...) {
      outcome.failure = detail::_capture_failure(name.worker, name.operation, step);
      if constexpr (!std::is_null_pointer_v<Failed>) on_failure(outcome.failure);
    }
    if constexpr (!std::is_null_pointer_v<Done>) {
      poster->post([on_done = std::move(on_done), outcome = std::move(outcome)] { on_done(outcome); });
    }
  }).detach();
}

}  // namespace orvelvpn::app
