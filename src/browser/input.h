#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "ui/tap_queue.h"

// What the user and the system do, as the event loop reads it: taps, the
// touch reader's end, the idle time-out, the context's end.
namespace opds::browser {

// The kinds of ui::Note the browser posts into its tap queue.
enum NoteKind : int {
  kIdleNote = 1,         // the idle timer of generation `id` fired
  kPauseNote = 2,        // the pause of generation `id` is over
  kPageFetchedNote = 3,  // the pageFetch with this id has ended
  kCoversDoneNote = 4,   // a background cover batch has ended
};

// What nextInput returned for.
struct Input {
  enum class Kind { kTap, kIdle, kReaderEnded, kDone };
  Kind kind = Kind::kDone;
  ui::Tap tap;    // kTap
  Status result;  // kReaderEnded: the reader's result; kDone: the context's error
};

// Fixed times of the browser.
inline constexpr std::chrono::seconds kIdleTimeout{600};
inline constexpr std::chrono::milliseconds kErrorPause{700};

// The loop's side of the tap queue. It owns the idle timer, the pauses and
// the end of the last redraw, by which it tells a tap aimed at the picture
// on the panel from one aimed at an older one. The queue carries taps, the
// reader's end and the notes of timers and background work, so that one
// wait covers them all; the clock times the idle exit, the pauses and the
// age of taps. Loop thread only; the queue itself is shared with the touch
// reader and the background tasks, which only post into it.
class InputSource {
 public:
  // noteSeen (may be empty) is called with each note nextInput takes.
  InputSource(ContextPtr ctx, std::shared_ptr<TimeSource> clk, std::shared_ptr<ui::TapQueue> taps,
              std::function<void(const ui::Note&)> noteSeen,
              std::chrono::milliseconds idleTimeout = kIdleTimeout);
  // Stops the idle timer.
  ~InputSource();
  InputSource(const InputSource&) = delete;
  InputSource& operator=(const InputSource&) = delete;

  // The next thing the user or the system did: a tap made after the last
  // redraw ended (older ones are dropped), the idle time-out, the touch
  // reader's end or the context's end. Other notes are passed over. For
  // every tap loop, the search screen's too.
  Input nextInput();
  // Discards the queued taps without waiting.
  void drainTaps();
  // (Re)starts the idle timer at the idle time-out; an expiry of an earlier
  // start no longer counts. stopIdle stops it.
  void restartIdle();
  void stopIdle();
  // Waits d on the clock; the context's error if it ends first.
  [[nodiscard]] Status pause(std::chrono::milliseconds d);
  // Notes that a redraw ended now: taps made before it are dropped.
  void markRedrawn();

  TimeSource& clock() const { return *clk_; }
  // The queue, for background tasks to post their notes into and for
  // waits on one of them.
  const std::shared_ptr<ui::TapQueue>& queue() const { return taps_; }

 private:
  ContextPtr ctx_;
  std::shared_ptr<TimeSource> clk_;
  std::shared_ptr<ui::TapQueue> taps_;
  std::function<void(const ui::Note&)> note_seen_;
  std::chrono::milliseconds idleTimeout_;
  int64_t last_redraw_end_us_ = 0;  // monotonic time at the end of the last redraw
  std::unique_ptr<Timer> idle_timer_;
  uint64_t idle_generation_ = 0;
  uint64_t pause_generation_ = 0;
};

}  // namespace opds::browser
