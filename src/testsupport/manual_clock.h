#pragma once

// A clock for tests: time moves only when the test says so.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/clock.h"

namespace opds::testing {

// Time that moves only when told. Advance runs the timers that fall due on
// the calling thread, in order of their due time; context deadlines on this
// clock end only through Advance (or their context), and so does WaitUntil
// unless the clock skips waits. Starts at steady time zero and at the wall
// time 2023-11-14 22:13:20 UTC. Every member may be called from any thread.
class ManualClock : public TimeSource {
 public:
  // The longest WaitTimer and WaitDue wait for a timer before giving up.
  static constexpr std::chrono::seconds kWaitBound{60};

  enum class WaitMode {
    // WaitUntil lasts until Advance reaches its end, or its context is done.
    kUntilAdvanced,
    // WaitUntil moves time on to its end at once (running the timers that
    // fall due), for code that waits on the test's own thread, such as a
    // sync waiting out a server's pause; a context already done still ends
    // it with its error.
    kSkipped,
  };

  explicit ManualClock(WaitMode mode = WaitMode::kUntilAdvanced);

  Clock::time_point Now() override;
  int64_t WallNowUs() override;
  // Starts an hour after boot, as a device's monotonic clock would.
  int64_t MonoNowUs() override;
  std::unique_ptr<Timer> AfterFunc(Clock::duration d, std::function<void()> fn) override;
  // Recorded (see Waits), then as its WaitMode says.
  Status WaitUntil(const ContextPtr& ctx, Clock::time_point until) override;

  // Steps the wall clock alone, as a time sync does.
  void StepWall(Clock::duration d);
  // Sets the wall clock alone to `seconds` since 1970.
  void SetWall(std::time_t seconds);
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
  // The length of every WaitUntil asked for so far.
  std::vector<std::chrono::milliseconds> Waits();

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
    Clock::duration now{};                         // guarded by mu
    int64_t wall_us = 0;                           // guarded by mu
    std::vector<std::shared_ptr<Entry>> pending;   // guarded by mu
    std::vector<std::chrono::milliseconds> waits;  // guarded by mu
  };
  class Handle;

  bool waitPending(const std::function<bool(const Entry&)>& pred);

  const WaitMode wait_mode_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace opds::testing
