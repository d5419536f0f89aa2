#include "ui/tap_queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace opds::ui {

struct TapQueue::State {
  std::mutex mu;
  std::condition_variable cv;         // any change: a tap in or out, the end, a context done
  std::condition_variable parked_cv;  // a thread parked: for the Await hooks only
  std::deque<Tap> taps;               // guarded by mu
  std::deque<Note> notes;             // guarded by mu
  std::optional<Status> ended;        // guarded by mu
  size_t blocked_pushers = 0;         // guarded by mu
  size_t waiters = 0;                 // guarded by mu

  // Waits on cv for a change, counted in `parked` meanwhile.
  void park(std::unique_lock<std::mutex>& lock, size_t& parked) {
    ++parked;
    parked_cv.notify_all();
    cv.wait(lock);
    --parked;
  }
};

namespace {

// Wakes the waiters of `state` once ctx ends, for as long as the result
// lives.
template <typename S>
DoneCallback wakeOnDone(const ContextPtr& ctx, std::shared_ptr<S> state) {
  return DoneCallback(ctx, [state = std::move(state)] {
    std::lock_guard lock(state->mu);
    state->cv.notify_all();
  });
}

}  // namespace

TapQueue::TapQueue(size_t capacity, std::shared_ptr<TimeSource> clock)
    : capacity_(capacity < 1 ? 1 : capacity),
      clock_(clock ? std::move(clock) : SystemClock()),
      state_(std::make_shared<State>()) {}

Status TapQueue::Push(const ContextPtr& ctx, Tap tap) {
  DoneCallback wake = wakeOnDone(ctx, state_);
  std::unique_lock lock(state_->mu);
  for (;;) {
    if (auto err = ctx->Err()) return Unexpected(*err);
    if (state_->taps.size() < capacity_) break;
    state_->park(lock, state_->blocked_pushers);
  }
  state_->taps.push_back(tap);
  state_->cv.notify_all();
  return Ok();
}

void TapQueue::Finish(Status result) {
  std::lock_guard lock(state_->mu);
  if (!state_->ended) state_->ended = std::move(result);
  state_->cv.notify_all();
}

void TapQueue::Post(Note note) {
  std::lock_guard lock(state_->mu);
  state_->notes.push_back(note);
  state_->cv.notify_all();
}

Result<Note> TapQueue::WaitNote(const ContextPtr& ctx,
                                const std::function<bool(const Note&)>& want) {
  DoneCallback wake = wakeOnDone(ctx, state_);
  std::unique_lock lock(state_->mu);
  for (;;) {
    if (auto err = ctx->Err()) return Unexpected(*err);
    auto& notes = state_->notes;
    for (auto it = notes.begin(); it != notes.end(); ++it) {
      if (want(*it)) {
        Note note = *it;
        notes.erase(it);
        return note;
      }
    }
    state_->park(lock, state_->waiters);
  }
}

TapQueue::Next TapQueue::wait(const ContextPtr& ctx, std::optional<Clock::time_point> deadline,
                              bool watchReader) {
  DoneCallback wake = wakeOnDone(ctx, state_);
  // The deadline is a timer on the clock, armed before the lock is taken:
  // the clock's thread takes the lock to wake the wait, and the timer's
  // destruction, after the lock is let go, waits for a run under way.
  bool expired = false;  // guarded by state_->mu
  std::unique_ptr<Timer> alarm;
  if (deadline) {
    const Clock::duration left = *deadline - clock_->Now();
    if (left <= Clock::duration::zero()) {
      expired = true;
    } else {
      alarm = clock_->AfterFunc(left, [state = state_, &expired] {
        std::lock_guard lock(state->mu);
        expired = true;
        state->cv.notify_all();
      });
    }
  }
  std::unique_lock lock(state_->mu);
  for (;;) {
    if (auto err = ctx->Err()) return {Event::kDone, {}, {}, Unexpected(*err)};
    if (!state_->taps.empty()) {
      Tap tap = state_->taps.front();
      state_->taps.pop_front();
      state_->cv.notify_all();  // room for a waiting reader
      return {Event::kTap, tap, {}, Ok()};
    }
    if (watchReader && !state_->notes.empty()) {
      Note note = state_->notes.front();
      state_->notes.pop_front();
      return {Event::kNote, {}, note, Ok()};
    }
    if (watchReader && state_->ended) return {Event::kReaderEnded, {}, {}, *state_->ended};
    if (expired) return {Event::kTimeout, {}, {}, Ok()};
    state_->park(lock, state_->waiters);
  }
}

TapQueue::Next TapQueue::Wait(const ContextPtr& ctx, std::optional<Clock::time_point> deadline) {
  return wait(ctx, deadline, true);
}

Result<Tap> TapQueue::Pop(const ContextPtr& ctx) {
  Next next = wait(ctx, std::nullopt, false);
  if (next.event != Event::kTap) return Unexpected(next.result.error());
  return next.tap;
}

std::optional<Tap> TapQueue::TryPop() {
  std::lock_guard lock(state_->mu);
  if (state_->taps.empty()) return std::nullopt;
  Tap tap = state_->taps.front();
  state_->taps.pop_front();
  state_->cv.notify_all();
  return tap;
}

size_t TapQueue::Drain() {
  std::lock_guard lock(state_->mu);
  size_t n = state_->taps.size();
  state_->taps.clear();
  state_->cv.notify_all();
  return n;
}

bool TapQueue::AwaitBlockedPushers(size_t n, Clock::duration bound) const {
  std::unique_lock lock(state_->mu);
  return state_->parked_cv.wait_for(lock, bound, [&] { return state_->blocked_pushers >= n; });
}

bool TapQueue::AwaitWaiters(size_t n, Clock::duration bound) const {
  std::unique_lock lock(state_->mu);
  return state_->parked_cv.wait_for(lock, bound, [&] { return state_->waiters >= n; });
}

size_t TapQueue::size() const {
  std::lock_guard lock(state_->mu);
  return state_->taps.size();
}

}  // namespace opds::ui
