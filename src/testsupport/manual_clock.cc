/*
 * Implements the manual clock. A State shared by the clock and every timer Handle holds steady
 * time, wall time, the pending timers and the recorded waits under one mutex. AfterFunc queues an
 * Entry. Advance moves time, takes out the due entries under the lock, then runs their functions
 * with the lock released, marking each one running so that Stop on another thread waits for it.
 * The same condition variable serves that wait and waitPending, which blocks until a timer with a
 * given due time or length is queued.
 */
#include "testsupport/manual_clock.h"

#include <algorithm>
#include <thread>

namespace opds::testing {

// The handle holds State by shared_ptr, so Stop, which the destructor also calls, can still lock
// and edit the pending list after the clock itself is gone.
class ManualClock::Handle : public Timer {
 public:
  Handle(std::shared_ptr<State> state, std::shared_ptr<Entry> e)
      : state_(std::move(state)), e_(std::move(e)) {}
  ~Handle() override { Stop(); }
  // Erasing the entry keeps a later Advance from taking it; setting stopped covers an entry
  // already moved into an Advance's due list.
  void Stop() override {
    std::unique_lock lock(state_->mu);
    std::erase(state_->pending, e_);
    e_->stopped = true;
    // Advance runs the functions outside the lock: wait for one under way
    // on another thread, never for the one that is stopping itself.
    if (e_->running && running_on != std::this_thread::get_id()) {
      state_->cv.wait(lock, [&] { return !e_->running; });
    }
  }
  // The thread that runs the function now; set under the lock.
  static thread_local std::thread::id running_on;

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<Entry> e_;
};

thread_local std::thread::id ManualClock::Handle::running_on;

ManualClock::ManualClock(WaitMode mode) : wait_mode_(mode) {
  state_->wall_us = int64_t{1700000000} * 1000000;
}

Clock::time_point ManualClock::Now() {
  std::lock_guard lock(state_->mu);
  return Clock::time_point(state_->now);
}

int64_t ManualClock::WallNowUs() {
  std::lock_guard lock(state_->mu);
  return state_->wall_us;
}

int64_t ManualClock::MonoNowUs() {
  // 3600 s in microseconds: steady zero reads as one hour, so after Advance(5s) this returns
  // 3,605,000,000.
  constexpr int64_t kMonoStartUs = int64_t{3600} * 1000000;
  std::lock_guard lock(state_->mu);
  return std::chrono::duration_cast<std::chrono::microseconds>(state_->now).count() + kMonoStartUs;
}

void ManualClock::StepWall(Clock::duration d) {
  std::lock_guard lock(state_->mu);
  state_->wall_us += std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

void ManualClock::SetWall(std::time_t seconds) {
  std::lock_guard lock(state_->mu);
  state_->wall_us = int64_t{seconds} * 1000000;
}

Status ManualClock::WaitUntil(const ContextPtr& ctx, Clock::time_point until) {
  Clock::duration left;
  {
    std::lock_guard lock(state_->mu);
    // left is zero or negative once until has passed; it is recorded anyway, truncated to
    // milliseconds.
    left = until - Clock::time_point(state_->now);
    state_->waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(left));
  }
  if (wait_mode_ == WaitMode::kUntilAdvanced) return TimeSource::WaitUntil(ctx, until);
  if (auto err = ctx->Err()) return Unexpected(*err);
  // Moves time by what remains on the calling thread, so timers due by then run before this
  // returns; a past deadline moves nothing.
  if (left > Clock::duration::zero()) Advance(left);
  return Ok();
}

std::unique_ptr<Timer> ManualClock::AfterFunc(Clock::duration d, std::function<void()> fn) {
  auto e = std::make_shared<Entry>();
  e->fn = std::move(fn);
  e->length = d;
  std::lock_guard lock(state_->mu);
  // due is an offset from the clock's start, which WaitDue compares against; the notify wakes
  // waitPending.
  e->due = state_->now + d;
  state_->pending.push_back(e);
  state_->cv.notify_all();
  return std::make_unique<Handle>(state_, e);
}

void ManualClock::Advance(Clock::duration d) {
  std::vector<std::shared_ptr<Entry>> due;
  {
    std::lock_guard lock(state_->mu);
    // Advance moves wall time with steady time, while StepWall and SetWall move wall time alone.
    state_->now += d;
    state_->wall_us += std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    for (auto it = state_->pending.begin(); it != state_->pending.end();) {
      if ((*it)->due <= state_->now) {
        due.push_back(*it);
        it = state_->pending.erase(it);
      } else {
        ++it;
      }
    }
  }
  // stable_sort keeps timers with the same due time in the order they were added.
  std::stable_sort(due.begin(), due.end(),
                   [](const auto& a, const auto& b) { return a->due < b->due; });
  for (auto& e : due) {
    {
      // A timer that fell due with others may be stopped by one of them.
      std::lock_guard lock(state_->mu);
      if (e->stopped) continue;
      e->running = true;
    }
    // running_on lets a function that stops its own timer skip Stop's wait, which would otherwise
    // block forever on its own running flag.
    Handle::running_on = std::this_thread::get_id();
    e->fn();
    Handle::running_on = std::thread::id();
    std::lock_guard lock(state_->mu);
    e->running = false;
    state_->cv.notify_all();
  }
}

bool ManualClock::waitPending(const std::function<bool(const Entry&)>& pred) {
  std::unique_lock lock(state_->mu);
  // false if no matching entry is queued within kWaitBound; a timer that has already run or been
  // stopped is no longer pending and cannot match.
  return state_->cv.wait_for(lock, kWaitBound, [&] {
    return std::any_of(state_->pending.begin(), state_->pending.end(),
                       [&](const auto& e) { return pred(*e); });
  });
}

bool ManualClock::WaitDue(Clock::duration due) {
  return waitPending([&](const Entry& e) { return e.due == due; });
}

bool ManualClock::WaitTimer(Clock::duration d) {
  return waitPending([&](const Entry& e) { return e.length == d; });
}

size_t ManualClock::Pending() {
  std::lock_guard lock(state_->mu);
  return state_->pending.size();
}

std::vector<std::chrono::milliseconds> ManualClock::Waits() {
  std::lock_guard lock(state_->mu);
  return state_->waits;
}

}  // namespace opds::testing
