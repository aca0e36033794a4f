/*
 * Checks that Wait on a wait group blocks until the count is back at zero, and that it returns an
 * error instead when its context ends first.
 */
#include "pkg/kit/waitgroup.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace pelmo::kit {
namespace {

TEST(WaitGroupTest, WaitReturnsAfterEveryTaskIsDone) {
  WaitGroup wg;
  std::atomic<int> finished{0};
  std::vector<std::thread> tasks;
  for (int i = 0; i < 8; ++i) {
    wg.Add();
    // Each task calls Done on its own copy of wg, so the test also needs copies to share one
    // count. The increment comes before Done; otherwise Wait could return with finished still
    // below 8.
    tasks.emplace_back([wg, &finished]() mutable {
      finished++;
      wg.Done();
    });
  }
  auto [guard, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
  ASSERT_TRUE(wg.Wait(guard).has_value());
  EXPECT_EQ(finished.load(), 8) << "Wait returned before a task was done";
  EXPECT_EQ(wg.Count(), 0);
  wg.Wait();  // zero: returns at once
  for (auto& t : tasks) t.join();
}

TEST(WaitGroupTest, WaitGivesUpWhenTheContextEnds) {
  WaitGroup wg;
  wg.Add(2);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&] { cancel(); });
  auto st = wg.Wait(ctx);
  canceller.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(errs::Is(st.error(), errs::kCanceled));
  EXPECT_EQ(wg.Count(), 2);

  // Already ended: fails at once while tasks run, succeeds once they are done.
  EXPECT_FALSE(wg.Wait(ctx).has_value());
  // The count goes from 2 to 0, and a zero count wins over the ended context.
  wg.Add(-2);
  EXPECT_TRUE(wg.Wait(ctx).has_value());
}

}  // namespace
}  // namespace pelmo::kit
