#pragma once

#include <iosfwd>
#include <vector>

#include "ui/layout.h"

namespace opds::ui {

// The format dialog's rectangles, centred over the panel with a 100-pixel
// border. Fields that do not apply are all zero.
struct DialogRects {
  Rect Box;                   // the dialog's outline
  Rect Cover;                 // cover picture, top left inside the box
  Rect Title;                 // title line, right of the cover
  Rect Author;                // author (credits) line, under the title
  Rect Summary;               // summary, full inner width under the cover; zero without one
  Rect Message;               // shown instead of buttons when no format is offered
  std::vector<Rect> Buttons;  // one per offered format, top to bottom
  Rect Close;                 // the close button, under the others

  bool operator==(const DialogRects&) const = default;
};

// Lays out the dialog for count format buttons (below 0 counts as 0) on the
// panel of `layout`. With no buttons a two-button-high message takes their
// place. When the box is too short for 90-pixel buttons, the buttons and the
// close button shrink alike (never below 1 pixel).
DialogRects DialogLayout(const Layout& layout, int count, bool hasSummary);

// Where a tap at (x, y) falls in the dialog laid out with the same arguments.
struct DialogHitResult {
  int Index = -1;       // the button hit, or -1
  bool Close = false;   // the close button was hit
  bool Inside = false;  // the tap lies inside the dialog's box

  bool operator==(const DialogHitResult&) const = default;
};

void PrintTo(const DialogHitResult& h, std::ostream* os);

DialogHitResult DialogHit(const Layout& layout, int count, bool hasSummary, int x, int y);

}  // namespace opds::ui
