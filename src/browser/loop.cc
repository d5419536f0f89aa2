#include <utility>

#include "browser/browser.h"
#include "browser/strings.h"

namespace opds::browser {

using ui::HitKind;

browser::~browser() {
  stopIdle();
  stopBackground();
}

Status browser::loop() {
  if (auto s = render(); !s) return s;
  restartIdle();
  struct IdleStop {
    browser* b;
    ~IdleStop() { b->stopIdle(); }
  } stop{this};
  for (;;) {
    Input in = nextInput();
    if (in.kind != Input::Kind::kTap) return leave(in);
    auto quit = handleTap(in.tap);
    // A tap loop of its own (search) met a way out.
    if (pendingExit) return leave(*std::exchange(pendingExit, std::nullopt));
    // A signal during the tap's work ends the browser, not an error line.
    if (auto err = ctx->Err()) return Unexpected(*err);
    if (!quit) {
      showError(quit.error());
    } else if (*quit) {
      log->Printf("clean exit: %s", quitReason);
      return Ok();
    }
    drainTaps();
    if (auto s = render(); !s) return s;
    restartIdle();
  }
}

Status browser::leave(const Input& in) {
  if (in.kind == Input::Kind::kIdle) {
    log->Printf("clean exit: idle timeout");
    drawLine(std::string(currentText().IdleQuitMessage));
    return Ok();
  }
  return in.result;
}

Input browser::nextInput() {
  using Event = ui::TapQueue::Event;
  for (;;) {
    auto next = taps->Wait(ctx);
    switch (next.event) {
      case Event::kDone:
        return {Input::Kind::kDone, {}, next.result};
      case Event::kReaderEnded:
        return {Input::Kind::kReaderEnded, {}, next.result};
      case Event::kTimeout:
        continue;  // no deadline was given
      case Event::kNote:
        if (noteSeen) noteSeen(next.note);
        if (next.note.kind == kIdleNote && next.note.id == idleGeneration && idleTimer) {
          return {Input::Kind::kIdle, {}, Ok()};
        }
        continue;  // late notes of pauses and background work
      case Event::kTap:
        // A tap made on the picture before the last redraw ended was aimed
        // at something else. Both times are monotonic, so that a step of
        // the wall clock (a time sync) cannot make every tap look old.
        // Taps without a time stamp are kept.
        if (next.tap.TimeUs != 0 && next.tap.TimeUs < lastRedrawEndUs) continue;
        return {Input::Kind::kTap, next.tap, Ok()};
    }
  }
}

void browser::restartIdle() {
  stopIdle();
  const uint64_t generation = ++idleGeneration;
  idleTimer = clk->AfterFunc(idleTimeout, [q = taps, generation] {
    q->Post(ui::Note{kIdleNote, generation});
  });
}

void browser::stopIdle() {
  if (!idleTimer) return;
  idleTimer->Stop();
  idleTimer.reset();
}

Status browser::pause(std::chrono::milliseconds d) {
  const uint64_t generation = ++pauseGeneration;
  auto t = clk->AfterFunc(d, [q = taps, generation] { q->Post(ui::Note{kPauseNote, generation}); });
  auto got = taps->WaitNote(
      ctx, [generation](const ui::Note& n) { return n.kind == kPauseNote && n.id == generation; });
  t->Stop();
  if (!got) return Unexpected(got.error());
  return Ok();
}

void browser::drainTaps() { taps->Drain(); }

ui::HitResult browser::hitFrame(const frame& f, int x, int y) const {
  if (f.isGrid()) return layout.HitGrid(x, y, itemsOnPage(f));
  return layout.Hit(x, y);
}

Result<bool> browser::handleTap(const ui::Tap& tap) {
  if (dialog) return handleDialogTap(tap);
  frame& f = stack->top();
  const ui::HitResult hit = hitFrame(f, tap.X, tap.Y);
  switch (hit.Kind) {
    case HitKind::HitRow:
    case HitKind::HitCell:
      if (auto s = handleRow(hit.Index); !s) return Unexpected(s.error());
      return false;
    case HitKind::HitBack:
      cancelBackgroundPageFetch();
      stack->pop();
      return false;
    case HitKind::HitPrev:
      if (f.page > 0) --f.page;
      return false;
    case HitKind::HitNext:
      if (auto s = advancePage(f); !s) return Unexpected(s.error());
      return false;
    case HitKind::HitQuit:
      quitReason = "quit tapped";
      return true;
    case HitKind::HitScreenshot:
      if (auto s = handleScreenshot(); !s) return Unexpected(s.error());
      return false;
    case HitKind::HitSearch:
      if (auto s = handleSearch(*taps); !s) return Unexpected(s.error());
      return false;
    case HitKind::HitNone:
      return false;
  }
  return false;
}

void browser::stopBackground() {
  cancelBackgroundPageFetch();
  cancelBackgroundPrefetch();
  if (size_t left = work.WaitAll(Jobs::kTeardownBound); left > 0 && log) {
    log->Printf("clean exit: %d background task(s) still running", left);
  }
}

}  // namespace opds::browser
