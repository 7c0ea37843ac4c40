#include "app/ui_tasks.hpp"

#include <gtest/gtest.h>

#include <QObject>
#include <QTest>
#include <thread>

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

  // Once the target is gone, posts are dropped instead of reaching it.
  poster->detach();
  poster->post([&ran] { ran.push_back(3); });
  QTest::qWait(50);
  EXPECT_EQ(ran, std::vector<int>{2});
}

}  // namespace
}  // namespace orvelvpn::test
