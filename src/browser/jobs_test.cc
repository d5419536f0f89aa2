#include "browser/jobs.h"

#include <gtest/gtest.h>

#include <future>

#include "testsupport/manual_clock.h"

namespace opds::browser {
namespace {

using namespace std::chrono_literals;

// The way out waits for tasks that end, and gives up on one that does not
// once the bound has passed on the clock it is given.
TEST(Jobs, WaitAllWaitsForEndedTasksAndGivesUpAtTheBound) {
  testing::ManualClock clk;
  Jobs jobs;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  jobs.Start([released] { released.wait(); });

  auto left = std::async(std::launch::async, [&] { return jobs.WaitAll(clk, 2s); });
  ASSERT_TRUE(clk.WaitTimer(2s));
  clk.Advance(1999ms);
  EXPECT_EQ(left.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(jobs.Running(), 1u);
  clk.Advance(1ms);
  EXPECT_EQ(left.get(), 1u);
  EXPECT_EQ(jobs.Running(), 0u);  // let go, no longer counted
  release.set_value();

  jobs.Start([] {});
  EXPECT_EQ(jobs.WaitAll(clk, 2s), 0u);  // no advance needed
}

}  // namespace
}  // namespace opds::browser
