#include "app/ui_tasks.hpp"

#include <gtest/gtest.h>

#include <QMetaObject>
#include <QObject>
#include <QTest>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/worker.hpp"

namespace orvelvpn::test {
namespace {

TEST(UiTasks, AThrowingTaskEndsAloneAndTheLoopGoesOn) {
  QObject target;
  auto poster = std::make_shared<app::UiPoster>(&target);
  std::vector<int> ran;
  testing::internal::CaptureStderr();
  std::thread([poster, &ran] {
    poster->post([] { throw std::runtime_error("сломалось"); });
    poster->post([&ran] { ran.push_back(2); });
  }).join();
  EXPECT_TRUE(QTest::qWaitFor([&] { return !ran.empty(); }, 2000));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("сломалось"), std::string::npos);

  // Once the target is gone, posts are dropped instead of reaching it: a task queued on the
  // target behind the post runs, the post never does.
  poster->detach();
  poster->post([&ran] { ran.push_back(3); });
  QMetaObject::invokeMethod(
      &target, [&ran] { ran.push_back(4); }, Qt::QueuedConnection);
  ASSERT_TRUE(QTest::qWaitFor([&] { return ran.size() > 1; }, 2000));
  EXPECT_EQ(ran, (std::vector<int>{2, 4}));
}

// The work runs off the UI thread; its value, or its failure named by the step it had
// reached, comes back on the UI thread, after on_failure saw the failure on the worker.
TEST(Worker, OutcomeOnTheUiThreadFailureSeenOnTheWorkerFirst) {
  QObject target;
  auto poster = std::make_shared<app::UiPoster>(&target);
  const auto ui = std::this_thread::get_id();

  std::optional<app::WorkerOutcome<int>> done;
  std::thread::id worked_on, done_on;
  app::run_worker(
      poster, {"w", "op", "first"},
      [&] {
        worked_on = std::this_thread::get_id();
        return 42;
      },
      [&](const app::WorkerOutcome<int>& outcome) {
        done_on = std::this_thread::get_id();
        done = outcome;
      });
  ASSERT_TRUE(QTest::qWaitFor([&] { return done.has_value(); }, 5000));
  EXPECT_NE(worked_on, ui);
  EXPECT_EQ(done_on, ui);
  ASSERT_TRUE(*done);
  EXPECT_EQ(*done->value, 42);

  struct Case {
    std::function<void()> fail;
    std::string type, message;
  } cases[] = {
      {[] { throw std::runtime_error("сломалось"); }, "Exception", "сломалось"},
      {[] { throw std::system_error(std::make_error_code(std::errc::permission_denied), "open"); }, "OSError",
       std::system_error(std::make_error_code(std::errc::permission_denied), "open").what()},
      {[] { throw 7; }, "Exception", "unknown error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::optional<app::WorkerOutcome<std::monostate>> failed;
    std::optional<app::ReportError> seen;
    std::thread::id seen_on;
    app::run_worker(
        poster, {"w", "op", "first"},
        [fail = c.fail](std::string_view& step) {
          step = "second";
          fail();
        },
        [&](const auto& outcome) {
          // Seen on the worker before the outcome was posted.
          EXPECT_TRUE(seen.has_value());
          failed = outcome;
        },
        [&](const app::ReportError& failure) {
          seen_on = std::this_thread::get_id();
          seen = failure;
        });
    ASSERT_TRUE(QTest::qWaitFor([&] { return failed.has_value(); }, 5000));
    EXPECT_NE(seen_on, ui);
    ASSERT_FALSE(*failed);
    EXPECT_EQ(failed->failure.type, c.type);
    EXPECT_EQ(failed->failure.message, c.message);
    EXPECT_EQ(failed->failure.traceback,
              "Failure in the w worker\n  operation: op\n  step: second\n" + c.type + ": " + c.message);
    EXPECT_EQ(seen->traceback, failed->failure.traceback);
  }

  // Once the window is gone the work still runs, but its outcome reaches nobody: the
  // outcome's task is dropped (it goes out of existence) without having run.
  poster->detach();
  std::atomic<bool> ran{false};
  bool reached = false;
  auto outcome_task = std::make_shared<int>();
  const std::weak_ptr<int> outcome_alive = outcome_task;
  app::run_worker(
      poster, {"w", "op", "first"}, [&] { ran = true; },
      [&, held = std::move(outcome_task)](const auto&) { reached = true; });
  ASSERT_TRUE(QTest::qWaitFor([&] { return outcome_alive.expired(); }, 5000));
  EXPECT_TRUE(ran);
  EXPECT_FALSE(reached);
}

}  // namespace
}  // namespace orvelvpn::test
