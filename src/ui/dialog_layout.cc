#include "ui/dialog_layout.h"

#include <algorithm>
#include <ostream>

namespace opds::ui {

namespace {

constexpr int kBorder = 100;    // panel edge to box, on each side
constexpr int kPad = 24;        // box edge to content
constexpr int kColumnGap = 24;  // between cover and text column
constexpr double kCoverAspect = 0.7;
constexpr int kMinCoverH = 82;
constexpr int kTitleH = 40;
constexpr int kAuthorOffset = 50;  // title top to author top
constexpr int kAuthorH = 32;
constexpr int kUnderCover = 10;
constexpr int kSummaryH = 160;
constexpr int kSummaryGap = 10;
constexpr int kButtonH = 90;
constexpr int kButtonGap = 16;
constexpr int kCloseGap = 32;
// The close gap plus the close button's own 90 pixels.
constexpr int kCloseRoom = kCloseGap + kButtonH;

}  // namespace

DialogRects DialogLayout(const Layout& layout, int count, bool hasSummary) {
  count = std::max(count, 0);
  const int w = layout.Bounds.W;
  const int h = layout.Bounds.H;

  DialogRects d;
  const int bw = std::max(w - 2 * kBorder, 0);
  const int bh = std::max(h - 2 * kBorder, 0);
  const int x0 = (w - bw) / 2;
  const int y0 = (h - bh) / 2;
  d.Box = Rect{x0, y0, bw, bh};

  const int inner = std::max(bw - 2 * kPad, 0);
  const int coverW = inner / 3;
  const int textW = std::max(inner - coverW - kColumnGap, 0);
  const int coverH = std::max(static_cast<int>(coverW / kCoverAspect), kMinCoverH);
  const int textX = x0 + kPad + coverW + kColumnGap;
  d.Cover = Rect{x0 + kPad, y0 + kPad, coverW, coverH};
  d.Title = Rect{textX, y0 + kPad, textW, kTitleH};
  d.Author = Rect{textX, y0 + kPad + kAuthorOffset, textW, kAuthorH};

  int y = y0 + kPad + coverH + kUnderCover;
  if (hasSummary) {
    d.Summary = Rect{x0 + kPad, y, inner, kSummaryH};
    y += kSummaryH + kSummaryGap;
  }

  // Without formats the message takes the room of two buttons.
  const int n = count > 0 ? count : 2;
  const int free = std::max(y0 + bh - y - kPad, 0);
  const int gaps = std::max(n - 1, 0) * kButtonGap;
  int b = kButtonH;
  if (free < n * kButtonH + gaps + kCloseRoom) {
    b = std::max((free - gaps - kCloseGap) / (n + 1), 1);
  }

  if (count > 0) {
    d.Buttons.reserve(count);
    for (int k = 0; k < count; ++k) {
      d.Buttons.push_back(Rect{x0 + kPad, y, inner, b});
      y += b;
      if (k + 1 < count) y += kButtonGap;
    }
  } else {
    d.Message = Rect{x0 + kPad, y, inner, n * b + gaps};
    y += n * b + gaps;
  }
  d.Close = Rect{x0 + kPad, y + kCloseGap, inner, b};
  return d;
}

DialogHitResult DialogHit(const Layout& layout, int count, bool hasSummary, int x, int y) {
  const DialogRects d = DialogLayout(layout, count, hasSummary);
  if (!rectContains(d.Box, x, y)) return DialogHitResult{-1, false, false};
  if (rectContains(d.Close, x, y)) return DialogHitResult{-1, true, true};
  for (int k = 0; k < static_cast<int>(d.Buttons.size()); ++k) {
    if (rectContains(d.Buttons[k], x, y)) return DialogHitResult{k, false, true};
  }
  return DialogHitResult{-1, false, true};
}

void PrintTo(const DialogHitResult& h, std::ostream* os) {
  *os << "{Index:" << h.Index << " Close:" << h.Close << " Inside:" << h.Inside << "}";
}

}  // namespace opds::ui
