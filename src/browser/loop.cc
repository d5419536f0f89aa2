/*
 * The browser's event loop: it draws the top level or the open dialog, then reads one input at a
 * time, maps each tap to a hit on the layout and dispatches it to opening a row, paging, back,
 * search, a screenshot or quit. Any input that is not a tap ends the loop through leave, where an
 * idle timeout counts as a clean exit. A tap's error becomes an error line, and browsing goes on.
 * After each tap the queued taps are drained and the screen is redrawn, and the redraw starts the
 * background prefetch of covers and of the next page.
 */
#include <utility>

#include "browser/browser.h"
#include "browser/strings.h"

namespace opds::browser {

using ui::HitKind;

browser::browser(Parts parts)
    : ctx_(std::move(parts.ctx)),
      dev_(parts.dev),
      transfer_(parts.transfer),
      work_(parts.work),
      input_(parts.input),
      painter_(parts.painter),
      covers_(parts.covers),
      nav_(parts.nav),
      list_(parts.list),
      screenshots_(std::move(parts.screenshots)) {}

// The idle timer stops first, and then the background work is cancelled and waited for up to the
// teardown bound.
browser::~browser() {
  input_.stopIdle();
  stopBackground();
}

void browser::openInitialFrame(const std::vector<config::Source>& sources) {
  if (auto opened = nav_.openInitialFrame(sources); !opened) showError(opened.error());
}

Status browser::loop() {
  if (auto s = render(); !s) return s;
  input_.restartIdle();
  // The guard stops the idle timer on every return, including the early ones for a non-tap input,
  // a pending exit or a cancelled context.
  struct IdleStop {
    InputSource& input;
    ~IdleStop() { input.stopIdle(); }
  } stop{input_};
  for (;;) {
    Input in = input_.nextInput();
    if (in.kind != Input::Kind::kTap) return leave(in);
    auto quit = handleTap(in.tap);
    // A tap loop of its own (search) met a way out.
    if (pending_exit_) return leave(*std::exchange(pending_exit_, std::nullopt));
    // A signal during the tap's work ends the browser, not an error line.
    if (auto err = ctx_->Err()) return Unexpected(*err);
    // quit holds an error, true when only Quit was hit, or false to keep browsing.
    if (!quit) {
      showError(quit.error());
    } else if (*quit) {
      painter_.log().Printf("clean exit: %s", quitReason_);
      return Ok();
    }
    input_.drainTaps();
    if (auto s = render(); !s) return s;
    input_.restartIdle();
  }
}

// An idle timeout draws its message and exits cleanly; any other non-tap kind returns the status
// the input carries.
Status browser::leave(const Input& in) {
  if (in.kind == Input::Kind::kIdle) {
    painter_.log().Printf("clean exit: idle timeout");
    painter_.drawLine(std::string(painter_.text().IdleQuitMessage));
    return Ok();
  }
  return in.result;
}

// A grid needs the number of items on the current page to hit its cells, while a list hits rows
// from the layout alone.
ui::HitResult browser::hitFrame(const frame& f, int x, int y) const {
  if (f.isGrid()) return painter_.layout().HitGrid(x, y, itemsOnPage(f));
  return painter_.layout().Hit(x, y);
}

Result<bool> browser::handleTap(const ui::Tap& tap) {
  if (dialog_) return handleDialogTap(tap);
  frame& f = nav_.top();
  const ui::HitResult hit = hitFrame(f, tap.X, tap.Y);
  switch (hit.Kind) {
    case HitKind::HitRow:
    case HitKind::HitCell:
      if (auto s = handleRow(hit.Index); !s) return Unexpected(s.error());
      return false;
    case HitKind::HitBack:
      nav_.back();
      return false;
    case HitKind::HitPrev:
      // Prev only moves the page index back and never fetches; on the first page it does nothing.
      if (f.page > 0) --f.page;
      return false;
    case HitKind::HitNext:
      if (auto s = nav_.advancePage(f); !s) return Unexpected(s.error());
      return false;
    case HitKind::HitQuit:
      quitReason_ = "quit tapped";
      return true;
    case HitKind::HitScreenshot:
      if (auto s = handleScreenshot(); !s) return Unexpected(s.error());
      return false;
    case HitKind::HitSearch:
      if (auto s = handleSearch(); !s) return Unexpected(s.error());
      return false;
    case HitKind::HitNone:
      return false;
  }
  // Reached only for a value outside the enumerated kinds.
  return false;
}

Status browser::handleRow(int index) {
  frame& f = nav_.top();
  // The tapped row's index in the whole level, in 64 bits so the product cannot overflow. With 9
  // items per page, row 3 on page 2 gives 3 + 9 * 2 = 21. A tap past the last entry, as on a short
  // last page, is ignored.
  const int64_t pos = int64_t{index} + int64_t{itemsPerPage(f)} * f.page;
  if (index < 0 || pos >= f.count()) return Ok();
  // The root's rows are sources, not entries.
  if (f.isRoot) return nav_.openSource(f.sources[static_cast<size_t>(pos)]);
  // A copy: opening a level may change the stack that holds the entry.
  const catalog::Entry entry = f.entries[static_cast<size_t>(pos)];
  switch (entry.Kind) {
    case catalog::KindNavigation:
      return nav_.openNav(entry, f);
    case catalog::KindAcquisition:
      return openFormatDialog(entry);
    default:
      return Unexpected(Errorf("%s: neither navigable nor downloadable", entry.Title));
  }
}

Status browser::render() {
  // Covers of the page about to be drawn are prefetched first. The background prefetch and the
  // next-page read-ahead start only after the refresh. None of this runs while a dialog is open.
  if (!dialog_) covers_.prefetchPageCovers(nav_.top());
  if (auto s = painter_.screen().ClearAll(); !s) return s;
  if (dialog_) {
    renderDialog();
  } else {
    list_.renderFrame();
  }
  if (auto s = painter_.screen().Refresh(); !s) return s;
  input_.markRedrawn();
  if (!dialog_) {
    covers_.startBackgroundPrefetch(nav_.top());
    nav_.maybeStartBackgroundPageFetch(nav_.top());
  }
  return Ok();
}

void browser::showError(const Error& err) {
  std::string line = std::string(painter_.text().ErrorPrefix) + err.message();
  // takeLoginHint runs first so that every error line clears the note, including one for a status
  // other than 401.
  if (nav_.takeLoginHint() && err.HTTPStatus() == 401) {
    line += "\n" + std::string(painter_.text().LoginHint);
  }
  painter_.drawLine(line);
  (void)input_.pause(kErrorPause);
}

void browser::stopBackground() {
  nav_.cancelBackgroundPageFetch();
  covers_.cancelBackgroundPrefetch();
  // Tasks still running after the bound are only counted in the log and not waited for.
  if (size_t left = work_.WaitAll(input_.clock(), Jobs::kTeardownBound); left > 0) {
    painter_.log().Printf("clean exit: %d background task(s) still running", left);
  }
}

}  // namespace opds::browser
