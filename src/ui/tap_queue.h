#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "ui/evdev.h"

namespace opds::ui {

// A word from background work or a timer to the thread that waits on the
// queue: what happened (`kind`, numbered by the poster) and to which job.
struct Note {
  int kind = 0;
  uint64_t id = 0;
  bool operator==(const Note&) const = default;
};

// The bounded queue between the touch reader and the browser: taps in
// arrival order (8 places by default; a full queue makes the reader wait, no
// tap is dropped), the reader's end result in a place of its own, and notes
// from background work and timers (unbounded, never blocking), so that one
// wait covers every source. Wait's deadlines are read on the queue's clock.
// Every member may be called from any thread.
class TapQueue {
 public:
  static constexpr size_t kCapacity = 8;

  // clock null: SystemClock().
  explicit TapQueue(size_t capacity = kCapacity, std::shared_ptr<TimeSource> clock = nullptr);

  // Reader side: queues `tap`, waiting while the queue is full. Fails with
  // the context's error (the tap is then dropped) when ctx ends first.
  [[nodiscard]] Status Push(const ContextPtr& ctx, Tap tap);
  // Reader side: records how the reader ended (success at end of input).
  // Never blocks; only the first result is kept.
  void Finish(Status result);
  // Queues a note and wakes the waiters. Never blocks.
  void Post(Note note);

  // What a Wait returned for.
  enum class Event {
    kTap,          // a tap was taken from the queue
    kNote,         // a note was taken from the queue
    kReaderEnded,  // the queue is empty and the reader has ended
    kDone,         // the context ended
    kTimeout,      // the deadline passed
  };
  struct Next {
    Event event = Event::kTimeout;
    Tap tap;        // for kTap
    Note note;      // for kNote
    Status result;  // for kReaderEnded: the reader's result; for kDone: the context's error
  };
  // Waits for whichever comes first: the context ends, a tap is queued, a
  // note is posted, the reader ends (reported again on every later Wait,
  // once the taps queued before its end are taken), or the queue's clock
  // reaches `deadline` (never, when nullopt). When several are ready at once they count in
  // that order.
  Next Wait(const ContextPtr& ctx, std::optional<Clock::time_point> deadline = std::nullopt);
  // Takes the next tap, waiting for it; the context's error if ctx ends
  // first. Does not watch the reader's end or the notes.
  [[nodiscard]] Result<Tap> Pop(const ContextPtr& ctx);
  // Waits until a note that `want` accepts is posted (or was queued) and
  // takes it; the context's error if ctx ends first. Taps, the reader's end
  // and other notes stay queued for the next Wait.
  [[nodiscard]] Result<Note> WaitNote(const ContextPtr& ctx,
                                      const std::function<bool(const Note&)>& want);
  // Takes the next tap if one is queued, without waiting.
  std::optional<Tap> TryPop();
  // Discards every queued tap without waiting; how many there were.
  size_t Drain();

  size_t size() const;
  size_t capacity() const { return capacity_; }

  // For tests that must know a thread is parked here before they act:
  // block until at least n pushers wait for room, or at least n callers of
  // Wait, Pop or WaitNote wait for something; false after `bound`.
  bool AwaitBlockedPushers(size_t n, Clock::duration bound) const;
  bool AwaitWaiters(size_t n, Clock::duration bound) const;

 private:
  struct State;

  // watchReader: the reader's end and the notes count too.
  Next wait(const ContextPtr& ctx, std::optional<Clock::time_point> deadline, bool watchReader);

  size_t capacity_;
  const std::shared_ptr<TimeSource> clock_;
  // Shared with context callbacks, which may still run after a wait ended.
  std::shared_ptr<State> state_;
};

}  // namespace opds::ui
