#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"

namespace opds {

// A one-shot timer from TimeSource::AfterFunc. A timer may outlive the
// clock that made it.
class Timer {
 public:
  virtual ~Timer() = default;
  // Makes sure the function does not run: waits for a run already under
  // way on another thread, and forgets one not begun. Safe to call more
  // than once, and from inside the function itself.
  virtual void Stop() = 0;
};

// Where the program's time comes from: context deadlines, the network wait,
// the background jobs' bounded wait, the HTTP client's overall limit, the
// browser's idle time-out and pauses, log stamps. Tests give a manual clock
// (testsupport/manual_clock.h) whose advance fires the timers at once, so
// that no test sleeps. Every member may be called from any thread.
class TimeSource {
 public:
  virtual ~TimeSource() = default;

  // Monotonic time, for durations and deadlines.
  virtual Clock::time_point Now() = 0;
  // The wall-clock time in microseconds since 1970 (CLOCK_REALTIME): for
  // log stamps and screenshot names only, as a time sync may step it.
  virtual int64_t WallNowUs() = 0;
  // The monotonic time in microseconds (CLOCK_MONOTONIC), which nothing
  // steps: the time base of taps (see ui::ReadTaps) and of intervals.
  virtual int64_t MonoNowUs() = 0;
  // Runs fn once, d from now, on a thread of the clock's (the manual clock:
  // the thread that advances it). fn must not block. The timer stops when
  // the handle is destroyed.
  virtual std::unique_ptr<Timer> AfterFunc(Clock::duration d, std::function<void()> fn) = 0;
  // Blocks until Now() reaches `until` or ctx is done, whichever comes
  // first; ctx's error when ctx is done (also when both are).
  [[nodiscard]] virtual Status WaitUntil(const ContextPtr& ctx, Clock::time_point until);

  // WaitUntil(ctx, Now() + d).
  [[nodiscard]] Status Sleep(const ContextPtr& ctx, Clock::duration d) {
    return WaitUntil(ctx, Now() + d);
  }
};

// The real clock: steady and system time, timers on one process-wide timer
// thread. Lives as long as the process.
const std::shared_ptr<TimeSource>& SystemClock();

}  // namespace opds
