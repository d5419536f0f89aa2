#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "testsupport/manual_clock.h"

namespace opds {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;

// The real clock's timers fire once, and not at all after Stop; a timer
// may stop itself from its own function.
TEST(SystemClock, TimersFireOnceOrNeverAfterStop) {
  const auto& c = SystemClock();
  std::promise<void> fired;
  auto t = c->AfterFunc(1ms, [&] { fired.set_value(); });
  fired.get_future().wait();
  t->Stop();
  t->Stop();

  std::atomic<int> runs{0};
  auto stopped = c->AfterFunc(1h, [&] { ++runs; });
  stopped->Stop();
  stopped.reset();
  EXPECT_EQ(runs.load(), 0);

  std::promise<void> self_stopped;
  std::unique_ptr<Timer> self;
  std::promise<void> armed;
  self = c->AfterFunc(0ms, [&] {
    armed.get_future().wait();
    self->Stop();
    self_stopped.set_value();
  });
  armed.set_value();
  self_stopped.get_future().wait();
  self.reset();

  EXPECT_GT(c->WallNowUs(), int64_t{1600000000} * 1000000);
  auto before = c->Now();
  EXPECT_LE(before, c->Now());
}

TEST(SystemClock, WaitUntilEndsAtTheTimeOrWithTheContext) {
  const auto& c = SystemClock();
  EXPECT_TRUE(c->WaitUntil(Context::Background(), c->Now() - 1s));
  EXPECT_TRUE(c->Sleep(Context::Background(), 1ms));
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto s = c->Sleep(ctx, 1h);
  ASSERT_FALSE(s);
  EXPECT_TRUE(IsCanceled(s.error()));
}

// A wait on the manual clock ends when the clock reaches its time, or at
// once when its context ends, whichever comes first.
TEST(ManualClock, WaitUntilWakesForTheTimeOrTheContext) {
  ManualClock clk;
  auto waiting =
      std::async(std::launch::async, [&] { return clk.Sleep(Context::Background(), 2s); });
  ASSERT_TRUE(clk.WaitTimer(2s));
  clk.Advance(1999ms);
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  clk.Advance(1ms);
  EXPECT_TRUE(waiting.get());

  auto [ctx, cancel] = WithCancel(Context::Background());
  auto cut = std::async(std::launch::async, [&, c = ctx] { return clk.Sleep(c, 1h); });
  ASSERT_TRUE(clk.WaitTimer(1h));
  cancel();
  auto s = cut.get();
  ASSERT_FALSE(s);
  EXPECT_TRUE(IsCanceled(s.error()));
  EXPECT_EQ(clk.Pending(), 0u);  // the wait let go of its timer

  // A time already reached does not wait.
  EXPECT_TRUE(clk.WaitUntil(Context::Background(), clk.Now()));
}

// Deadlines follow the clock they were set on: nothing expires until the
// clock is advanced, and the earlier of a parent's and a child's wins.
TEST(ManualClock, DeadlinesExpireOnlyWhenTheClockAdvances) {
  ManualClock clk;
  auto [parent, cancel_parent] = WithTimeout(Context::Background(), 30ms, clk);
  auto [child, cancel_child] = WithTimeout(parent, 1h, clk);
  EXPECT_EQ(child->Deadline(), parent->Deadline());
  EXPECT_EQ(parent->Deadline(), clk.Now() + 30ms);
  clk.Advance(29ms);
  EXPECT_FALSE(parent->Done());
  clk.Advance(1ms);
  ASSERT_TRUE(parent->Done());
  EXPECT_EQ(parent->Err()->message(), "context deadline exceeded");
  EXPECT_TRUE(child->Err()->Is(ErrorKind::kDeadlineExceeded));

  // A context cancelled early lets go of its timer.
  auto [early, cancel_early] = WithTimeout(Context::Background(), 1h, clk);
  EXPECT_EQ(clk.Pending(), 1u);
  cancel_early();
  EXPECT_EQ(clk.Pending(), 0u);
  EXPECT_EQ(early->Err()->message(), "context canceled");
}

}  // namespace
}  // namespace opds
