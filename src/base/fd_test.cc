#include "base/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace opds {
namespace {

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnEveryWayOutAndMovesOwnership) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  {
    UniqueFd a(p[0]);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), p[0]);
    UniqueFd c;
    c = std::move(b);
    EXPECT_TRUE(isOpen(p[0]));
  }
  EXPECT_FALSE(isOpen(p[0]));

  UniqueFd w(p[1]);
  int raw = w.release();
  EXPECT_FALSE(w.valid());
  EXPECT_EQ(w.Close(), 0);  // nothing owned: nothing to report
  EXPECT_TRUE(isOpen(raw));
  w.reset(raw);
  EXPECT_EQ(w.Close(), 0);
  EXPECT_FALSE(isOpen(raw));

  UniqueFd bad(1 << 20);  // never a descriptor of ours
  EXPECT_EQ(bad.Close(), EBADF);
}

// Whether fd is readable within timeout_ms.
bool readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN) != 0;
}

TEST(DoneFd, BecomesReadableWhenTheContextIsDone) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto done = DoneFd::Watch(ctx);
  ASSERT_TRUE(done);
  EXPECT_FALSE(readable(done->fd(), 0));
  // A poll blocked on it wakes when another thread cancels.
  std::thread canceller([cancel = cancel] { cancel(); });
  EXPECT_TRUE(readable(done->fd(), -1));
  canceller.join();

  // Already done when watched: readable at once, also after a move.
  auto late = DoneFd::Watch(ctx);
  ASSERT_TRUE(late);
  DoneFd moved(std::move(*late));
  EXPECT_TRUE(readable(moved.fd(), 0));
}

TEST(DoneFd, StopsWatchingWhenDestroyed) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int fd = -1;
  {
    auto done = DoneFd::Watch(ctx);
    ASSERT_TRUE(done);
    fd = done->fd();
  }
  EXPECT_FALSE(isOpen(fd));
  cancel();  // no callback left to write to a closed descriptor
}

TEST(DoneCallback, RunsOnceWhileAliveAndNeverAfter) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto runs = std::make_shared<std::atomic<int>>(0);
  {
    DoneCallback gone(ctx, [runs] { ++*runs; });
  }
  {
    DoneCallback live(ctx, [runs] { *runs += 10; });
    cancel();
    cancel();
  }
  EXPECT_EQ(*runs, 10);
}

}  // namespace
}  // namespace opds
