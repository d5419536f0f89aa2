#include "browser/input.h"

#include <utility>

namespace opds::browser {

InputSource::InputSource(ContextPtr ctx, std::shared_ptr<TimeSource> clk,
                         std::shared_ptr<ui::TapQueue> taps,
                         std::function<void(const ui::Note&)> noteSeen,
                         std::chrono::milliseconds idleTimeout)
    : ctx_(std::move(ctx)),
      clk_(std::move(clk)),
      taps_(std::move(taps)),
      note_seen_(std::move(noteSeen)),
      idleTimeout_(idleTimeout) {}

InputSource::~InputSource() { stopIdle(); }

Input InputSource::nextInput() {
  using Event = ui::TapQueue::Event;
  for (;;) {
    auto next = taps_->Wait(ctx_);
    switch (next.event) {
      case Event::kDone:
        return {Input::Kind::kDone, {}, next.result};
      case Event::kReaderEnded:
        return {Input::Kind::kReaderEnded, {}, next.result};
      case Event::kTimeout:
        continue;  // no deadline was given
      case Event::kNote:
        if (note_seen_) note_seen_(next.note);
        if (next.note.kind == kIdleNote && next.note.id == idle_generation_ && idle_timer_) {
          return {Input::Kind::kIdle, {}, Ok()};
        }
        continue;  // late notes of pauses and background work
      case Event::kTap:
        // A tap made on the picture before the last redraw ended was aimed
        // at something else. Both times are monotonic, so that a step of
        // the wall clock (a time sync) cannot make every tap look old.
        // Taps without a time stamp are kept.
        if (next.tap.TimeUs != 0 && next.tap.TimeUs < last_redraw_end_us_) continue;
        return {Input::Kind::kTap, next.tap, Ok()};
    }
  }
}

void InputSource::drainTaps() { taps_->Drain(); }

void InputSource::restartIdle() {
  stopIdle();
  const uint64_t generation = ++idle_generation_;
  idle_timer_ = clk_->AfterFunc(idleTimeout_, [q = taps_, generation] {
    q->Post(ui::Note{kIdleNote, generation});
  });
}

void InputSource::stopIdle() {
  if (!idle_timer_) return;
  idle_timer_->Stop();
  idle_timer_.reset();
}

Status InputSource::pause(std::chrono::milliseconds d) {
  const uint64_t generation = ++pause_generation_;
  auto t = clk_->AfterFunc(d, [q = taps_, generation] {
    q->Post(ui::Note{kPauseNote, generation});
  });
  auto got = taps_->WaitNote(
      ctx_, [generation](const ui::Note& n) { return n.kind == kPauseNote && n.id == generation; });
  t->Stop();
  if (!got) return Unexpected(got.error());
  return Ok();
}

void InputSource::markRedrawn() { last_redraw_end_us_ = clk_->MonoNowUs(); }

}  // namespace opds::browser
