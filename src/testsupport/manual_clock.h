#pragma once

// A clock for tests: time moves only when the test says so.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/clock.h"

namespace opds::testing {

// Time that moves only when told. Advance runs the timers that fall due on
// the calling thread, in order of their due time; WaitUntil and context
// deadlines on this clock end only through Advance (or their context).
// Starts at steady time zero and at the wall time 2023-11-14 22:13:20 UTC. Every member may be
// called from any thread.
class ManualClock : public TimeSource {
 public:
  // The longest WaitTimer and WaitDue wait for a timer before giving up.
  static constexpr std::chrono::seconds kWaitBound{60};

  ManualClock();

  Clock::time_point Now() override;
  int64_t WallNowUs() override;
  // Starts an hour after boot, as a device's monotonic clock would.
  int64_t MonoNowUs() override;
  std::unique_ptr<Timer> AfterFunc(Clock::duration d, std::function<void()> fn) override;

  // Steps the wall clock alone, as a time sync does.
  void StepWall(Clock::duration d);
  // Moves both times on by d and runs the timers that fall due.
  void Advance(Clock::duration d);
  // Blocks until a timer falling due at `due` (measured from the clock's
  // start) is pending; false after kWaitBound.
  bool WaitDue(Clock::duration due);
  // Blocks until a timer of length d is pending (a WaitUntil, a deadline,
  // an idle timer); false after kWaitBound.
  bool WaitTimer(Clock::duration d);
  // Timers pending now.
  size_t Pending();

 private:
  struct Entry {
    std::function<void()> fn;
    Clock::duration length{};
    Clock::duration due{};
    bool running = false;  // guarded by State::mu
    bool stopped = false;  // guarded by State::mu
  };
  // Shared with the timer handles, which may outlive the clock.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    Clock::duration now{};                        // guarded by mu
    int64_t wall_us = 0;                          // guarded by mu
    std::vector<std::shared_ptr<Entry>> pending;  // guarded by mu
  };
  class Handle;

  bool waitPending(const std::function<bool(const Entry&)>& pred);

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace opds::testing
