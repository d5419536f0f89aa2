#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/context.h"

namespace opds::browser {

// A one-shot timer from clock::AfterFunc.
class Timer {
 public:
  virtual ~Timer() = default;
  // Makes sure the function does not run: waits for a run already under
  // way, and forgets one not begun. Safe to call more than once.
  virtual void Stop() = 0;
};

// Where the browser's time comes from: the idle time-out, the pause after
// an error line and the age of taps. Tests give a manual clock whose
// advance fires the timers at once, so that no test sleeps. Every member
// may be called from any thread.
class LoopClock {
 public:
  virtual ~LoopClock() = default;
  // The wall-clock time in microseconds since 1970 (CLOCK_REALTIME): for
  // texts and file names only, as a time sync may step it.
  virtual int64_t WallNowUs() = 0;
  // The monotonic time in microseconds (CLOCK_MONOTONIC), which nothing
  // steps: the time base of taps (see ui::ReadTaps) and of every interval.
  virtual int64_t MonoNowUs() = 0;
  // Runs fn once, on another thread, d from now. fn must not block. The
  // timer stops (see timer::Stop) when the handle is destroyed.
  virtual std::unique_ptr<Timer> AfterFunc(Clock::duration d, std::function<void()> fn) = 0;
};

// The real clock: the system's time, timers on the process's deadline
// thread.
std::shared_ptr<LoopClock> systemClock();

}  // namespace opds::browser
