/*
 * Checks the contexts and the signal watch. Cancellation flows down from a parent to its child but
 * not up. A deadline ends a context with its own error, and the earlier of two deadlines wins. The
 * watch cancels on the first signal and restores the previous handler when it is destroyed.
 */
#include "base/context.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "base/signals.h"

namespace opds {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndWakesWaiters) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  std::atomic<int> called{0};
  child->OnDone([&] { ++called; });
  std::thread waiter([c = child] { c->Wait(); });
  EXPECT_FALSE(child->Done());
  // A single cancel of the parent reaches the child through the callback that Make hooked on the
  // parent. It wakes the thread blocked in Wait and runs the child's OnDone callback exactly once.
  cancel_parent();
  waiter.join();
  ASSERT_TRUE(child->Err().has_value());
  EXPECT_EQ(child->Err()->message(), "context canceled");
  EXPECT_TRUE(IsCanceled(*child->Err()));
  EXPECT_EQ(called.load(), 1);
  cancel_child();  // a second cancel changes nothing
  EXPECT_EQ(called.load(), 1);
  EXPECT_FALSE(Context::Background()->Done());
}

TEST(Context, CancellingAChildLeavesTheParentAlone) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child->Done());
  EXPECT_FALSE(parent->Done());
  cancel_parent();
}

TEST(Context, DeadlineExpiresWithItsOwnError) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  auto [child, cancel_child] = WithTimeout(ctx, 1h);
  EXPECT_EQ(child->Deadline(), ctx->Deadline());  // the earlier deadline wins
  ctx->Wait();
  EXPECT_TRUE(ctx->Err()->Is(ErrorKind::kDeadlineExceeded));
  EXPECT_EQ(ctx->Err()->message(), "context deadline exceeded");
  child->Wait();
  EXPECT_TRUE(child->Err()->Is(ErrorKind::kDeadlineExceeded));
  // A deadline already past makes the context done inside WithDeadline, before any timer could
  // fire.
  auto [late, cancel_late] = WithDeadline(Context::Background(), Clock::now() - 1s);
  EXPECT_TRUE(late->Done());
}

TEST(SignalWatch, FirstSignalCancelsThenDefaultsReturn) {
  // The handler seen before the watch is compared with the one after the watch's destructor, to
  // show that the default handling comes back.
  struct sigaction before {};
  sigaction(SIGINT, nullptr, &before);
  {
    SignalWatch watch(Context::Background());
    EXPECT_FALSE(watch.context()->Done());
    raise(SIGINT);
    watch.context()->Wait();
    EXPECT_TRUE(IsCanceled(*watch.context()->Err()));
    raise(SIGTERM);  // later signals are absorbed too
  }
  struct sigaction after {};
  sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(before.sa_handler, after.sa_handler);
}

}  // namespace
}  // namespace opds
