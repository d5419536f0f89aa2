/*
 * Tests a bounded queue of taps that a reader thread fills and a UI loop empties. Push blocks
 * while the queue is full; TryPop, Pop and Wait take taps in arrival order; Finish records how the
 * reader ended. The tests pin the order in which Wait reports events: a done context first, then
 * taps and notes in the order they were queued, then the reader's end, then the deadline. The
 * threaded tests call AwaitWaiters and AwaitBlockedPushers so they act only once the other thread
 * is really blocked, which tests the wake-up paths instead of racing them.
 */
#include "ui/tap_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "testsupport/manual_clock.h"

namespace opds::ui {
namespace {

using namespace std::chrono_literals;
using Event = TapQueue::Event;

TEST(TapQueue, HoldsEightByDefaultInArrivalOrder) {
  TapQueue taps;
  EXPECT_EQ(taps.capacity(), 8u);
  // Eight pushes fill the default capacity exactly, so none of them blocks.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(taps.Push(Context::Background(), Tap{i, -i}));
  EXPECT_EQ(taps.size(), 8u);
  EXPECT_EQ(taps.TryPop(), (Tap{0, 0}));
  // The deadline is already reached, yet a queued tap is reported rather than a timeout.
  auto next = taps.Wait(Context::Background(), Clock::now());
  EXPECT_EQ(next.event, Event::kTap);
  EXPECT_EQ(next.tap, (Tap{1, -1}));
  EXPECT_EQ(taps.Pop(Context::Background()), (Tap{2, -2}));
  // Drain discards what is left and counts it: 8 pushed minus 3 taken is 5.
  EXPECT_EQ(taps.Drain(), 5u);
  EXPECT_EQ(taps.TryPop(), std::nullopt);
  EXPECT_EQ(taps.Drain(), 0u);
}

TEST(TapQueue, WaitReportsTheFirstReadySourceInOrder) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto clk = std::make_shared<opds::testing::ManualClock>();
  // The manual clock drives Wait's deadline, so the timeout below needs no real waiting.
  TapQueue taps(TapQueue::kCapacity, clk);

  // Nothing there: the deadline, when the queue's clock reaches it.
  const Clock::time_point start = clk->Now();
  std::thread advancer([&] {
    // Advancing only after Wait has armed its 20 ms timer keeps the advance from landing before
    // the wait starts.
    ASSERT_TRUE(clk->WaitTimer(20ms));
    clk->Advance(20ms);
  });
  EXPECT_EQ(taps.Wait(ctx, start + 20ms).event, Event::kTimeout);
  advancer.join();
  EXPECT_EQ(clk->Now() - start, 20ms);

  // Taps queued before the reader's end come first; the end then stays.
  ASSERT_TRUE(taps.Push(ctx, Tap{1, 2}));
  taps.Finish(Unexpected(Error("read touch event: boom")));
  taps.Finish(Ok());  // only the first end counts
  // Even with its deadline reached, Wait hands over the tap that was queued before the end.
  auto next = taps.Wait(ctx, clk->Now());
  EXPECT_EQ(next.event, Event::kTap);
  // Wait reports the end again on every later call instead of consuming it, and without a deadline
  // it returns at once.
  for (int i = 0; i < 2; ++i) {
    next = taps.Wait(ctx);
    ASSERT_EQ(next.event, Event::kReaderEnded);
    ASSERT_FALSE(next.result);
    EXPECT_EQ(next.result.error().message(), "read touch event: boom");
  }

  // A done context wins over everything.
  ASSERT_TRUE(taps.Push(ctx, Tap{3, 4}));
  cancel();
  // The tap {3, 4} is still queued, yet the canceled context is reported first.
  next = taps.Wait(ctx, clk->Now());
  EXPECT_EQ(next.event, Event::kDone);
  ASSERT_FALSE(next.result);
  EXPECT_TRUE(IsCanceled(next.result.error()));
  auto popped = taps.Pop(ctx);
  ASSERT_FALSE(popped);
  EXPECT_TRUE(IsCanceled(popped.error()));
  // Push on a done context fails without queuing anything, so only {3, 4} remains.
  EXPECT_FALSE(taps.Push(ctx, Tap{5, 6}));
  EXPECT_EQ(taps.size(), 1u);
}

TEST(TapQueue, WaitWakesForATapTheEndAndCancellation) {
  TapQueue taps;
  std::thread pusher([&] {
    // The push happens only once Wait is blocked, which tests its wake-up; 60 s is only an upper
    // bound.
    ASSERT_TRUE(taps.AwaitWaiters(1, 60s));
    ASSERT_TRUE(taps.Push(Context::Background(), Tap{7, 8}));
  });
  auto next = taps.Wait(Context::Background(), Clock::now() + 60s);
  pusher.join();
  EXPECT_EQ(next.event, Event::kTap);
  EXPECT_EQ(next.tap, (Tap{7, 8}));

  std::thread finisher([&] {
    ASSERT_TRUE(taps.AwaitWaiters(1, 60s));
    taps.Finish(Ok());
  });
  next = taps.Wait(Context::Background());
  finisher.join();
  EXPECT_EQ(next.event, Event::kReaderEnded);
  EXPECT_TRUE(next.result);

  // Pop does not watch the end: only a tap or the context ends it.
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    ASSERT_TRUE(taps.AwaitWaiters(1, 60s));
    cancel();
  });
  // The reader already ended with Ok above, yet Pop keeps waiting until the context is canceled.
  auto popped = taps.Pop(ctx);
  canceller.join();
  ASSERT_FALSE(popped);
  EXPECT_TRUE(IsCanceled(popped.error()));
}

TEST(TapQueue, FullQueueBlocksThePusherUntilATapIsTaken) {
  TapQueue taps(2);
  ASSERT_TRUE(taps.Push(Context::Background(), Tap{1, 1}));
  ASSERT_TRUE(taps.Push(Context::Background(), Tap{2, 2}));
  std::atomic<bool> pushed{false};
  std::thread pusher([&] {
    EXPECT_TRUE(taps.Push(Context::Background(), Tap{3, 3}));
    pushed = true;
  });
  // The pusher has run, found no room and waits.
  ASSERT_TRUE(taps.AwaitBlockedPushers(1, 60s));
  EXPECT_FALSE(pushed);
  EXPECT_EQ(taps.size(), 2u);
  // Taking one tap frees a slot and lets the blocked pusher finish, leaving {2, 2} and {3, 3}.
  EXPECT_EQ(taps.TryPop(), (Tap{1, 1}));
  pusher.join();
  EXPECT_TRUE(pushed);
  EXPECT_EQ(taps.size(), 2u);

  // A blocked pusher also leaves when its context ends, dropping its tap.
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The queue is full again, so this push blocks until the cancel.
  std::thread blocked([&, ctx = ctx] {
    auto s = taps.Push(ctx, Tap{4, 4});
    ASSERT_FALSE(s);
    EXPECT_TRUE(IsCanceled(s.error()));
  });
  ASSERT_TRUE(taps.AwaitBlockedPushers(1, 60s));
  cancel();
  blocked.join();
  // Two taps are left, which shows the canceled {4, 4} was never queued.
  EXPECT_EQ(taps.Drain(), 2u);
}

TEST(TapQueue, ManyTapsThroughASmallQueueArriveInOrder) {
  // A capacity of three for 2000 taps makes the pusher block and wake many times, so order is
  // checked across those wake-ups.
  TapQueue taps(3);
  constexpr int kTaps = 2000;
  std::thread pusher([&] {
    for (int i = 0; i < kTaps; ++i) ASSERT_TRUE(taps.Push(Context::Background(), Tap{i, i}));
    taps.Finish(Ok());
  });
  int want = 0;
  for (;;) {
    auto next = taps.Wait(Context::Background());
    // The end was finished after the last push, so it arrives only once every tap has been taken.
    if (next.event == Event::kReaderEnded) break;
    ASSERT_EQ(next.event, Event::kTap);
    ASSERT_EQ(next.tap, (Tap{want, want}));
    ++want;
  }
  EXPECT_EQ(want, kTaps);
  pusher.join();
}

// Notes wake Wait after the taps queued before them; WaitNote takes only
// the note it asks for and leaves the rest, taps included, for Wait.
TEST(TapQueue, NotesReachWaitAndWaitNoteTakesOnlyItsOwn) {
  TapQueue taps;
  ASSERT_TRUE(taps.Push(Context::Background(), Tap{1, 1}));
  taps.Post(Note{1, 10});
  taps.Post(Note{2, 20});
  // The predicate picks kind 2; the earlier note and the tap stay queued.
  auto got = taps.WaitNote(Context::Background(), [](const Note& n) { return n.kind == 2; });
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Note{2, 20}));
  // The tap comes before Note{1, 10} because it was queued first.
  EXPECT_EQ(taps.Wait(Context::Background()).tap, (Tap{1, 1}));
  auto next = taps.Wait(Context::Background());
  EXPECT_EQ(next.event, Event::kNote);
  EXPECT_EQ(next.note, (Note{1, 10}));
  // Pop never takes a note.
  taps.Post(Note{3, 30});
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The thread waits by id for the note posted below, whether it starts before or after the post,
  // and then cancels ctx.
  std::thread poster([&taps, cancel = cancel] {
    auto waited = taps.WaitNote(Context::Background(), [](const Note& n) { return n.id == 40; });
    EXPECT_TRUE(waited);
    cancel();
  });
  taps.Post(Note{4, 40});
  poster.join();
  // Note{3, 30} is still queued, yet Pop ends only through the cancellation.
  auto popped = taps.Pop(ctx);
  ASSERT_FALSE(popped);
  EXPECT_TRUE(IsCanceled(popped.error()));
  EXPECT_EQ(taps.Wait(Context::Background()).note, (Note{3, 30}));
}

}  // namespace
}  // namespace opds::ui
