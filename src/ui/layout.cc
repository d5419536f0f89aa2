#include "ui/layout.h"

#include <algorithm>
#include <ostream>

namespace opds::ui {

namespace {

constexpr int kTitleBarHeight = 120;
constexpr int kFooterHeight = 110;
constexpr int kCloseSize = 92;
constexpr int kCloseInset = 14;
constexpr int kGridSide = 3;
constexpr int kFooterZones = 5;

constexpr int kRowPad = 10;  // around the thumbnail and before the title
constexpr int kThumbMaxW = 90;
constexpr int kTitleBoxH = 50;  // list title: 40 px text in a 50 px box
constexpr int kCellMargin = 12;
constexpr int kCaptionMaxH = 92;

}  // namespace

std::vector<std::pair<std::string, std::string>> Rect::FmtFields() const {
  return {{"X", std::to_string(X)},
          {"Y", std::to_string(Y)},
          {"W", std::to_string(W)},
          {"H", std::to_string(H)}};
}

bool rectContains(const Rect& r, int x, int y) {
  return x >= r.X && x < r.X + r.W && y >= r.Y && y < r.Y + r.H;
}

void PrintTo(const Rect& r, std::ostream* os) {
  *os << "{X:" << r.X << " Y:" << r.Y << " W:" << r.W << " H:" << r.H << "}";
}

void PrintTo(const HitResult& h, std::ostream* os) {
  *os << "{Kind:" << static_cast<int>(h.Kind) << " Index:" << h.Index << "}";
}

std::vector<int> tileSpan(int total, int n) {
  if (n <= 0) return {};
  total = std::max(total, 0);
  const int q = total / n;
  const int r = total - n * q;
  std::vector<int> parts(n, q);
  for (int k = 0; k < r; ++k) ++parts[k];
  return parts;
}

std::array<Rect, Layout::kRows> tileRows(int width, int top, int height) {
  std::array<Rect, Layout::kRows> rows;
  const std::vector<int> heights = tileSpan(height, Layout::kRows);
  int y = top;
  for (int k = 0; k < Layout::kRows; ++k) {
    rows[k] = Rect{0, y, width, heights[k]};
    y += heights[k];
  }
  return rows;
}

std::array<Rect, Layout::kCells> tileGrid(int width, int top, int height) {
  std::array<Rect, Layout::kCells> cells;
  const std::vector<int> widths = tileSpan(width, kGridSide);
  const std::vector<int> heights = tileSpan(height, kGridSide);
  int y = top;
  for (int j = 0; j < kGridSide; ++j) {
    int x = 0;
    for (int k = 0; k < kGridSide; ++k) {
      cells[j * kGridSide + k] = Rect{x, y, widths[k], heights[j]};
      x += widths[k];
    }
    y += heights[j];
  }
  return cells;
}

Layout NewLayout(int W, int H) {
  Layout l;
  l.Bounds = Rect{0, 0, W, H};
  l.TitleBar = Rect{0, 0, W, kTitleBarHeight};
  l.Footer = Rect{0, H - kFooterHeight, W, kFooterHeight};
  l.CloseButton = Rect{W - kCloseSize - kCloseInset, kCloseInset, kCloseSize, kCloseSize};
  const int top = l.TitleBar.Y + l.TitleBar.H;
  const int area = std::max(l.Footer.Y - top, 0);
  l.RowRects = tileRows(W, top, area);
  l.CellRects = tileGrid(W, top, area);
  return l;
}

Rect Layout::RowRect(int i) const {
  if (i < 0 || i >= kRows) return Rect{};
  return RowRects[i];
}

Rect Layout::CellRect(int i) const {
  if (i < 0 || i >= kCells) return Rect{};
  return CellRects[i];
}

Rect Layout::ThumbRect(int i) const {
  const Rect r = RowRect(i);
  const int t = std::max(r.H - 2 * kRowPad, 0);
  return Rect{r.X + kRowPad, r.Y + kRowPad, std::min(t, kThumbMaxW), t};
}

Point Layout::TitlePos(int i) const {
  const Rect r = RowRect(i);
  const int t = std::max(r.H - 2 * kRowPad, 0);
  // The title keeps its place whether or not a thumbnail is drawn, so that
  // the titles of a page line up.
  return Point{r.X + kRowPad + std::min(t, kThumbMaxW) + kRowPad, r.Y + r.H / 3};
}

// A row starts its title a third of the way down, in a 50-pixel box: on a
// default 101-pixel row that box covers y+33 to y+83, leaving 33 pixels
// above and 18 below, so no 42-pixel author box can sit inside the row
// without covering the title. The author therefore starts right under the
// title's box, aligned with the title. Its text runs into the top margin of
// the next row, where nothing is drawn at that x: the next thumbnail ends
// left of the title column and the next title starts a third of a row down.
// That holds for rows of 82 pixels or more (h/3 + 50 + 32 <= h + h/3).
Point Layout::AuthorPos(int i) const {
  const Point title = TitlePos(i);
  return Point{title.X, title.Y + kTitleBoxH};
}

Rect Layout::cellContent(int i) const {
  const Rect c = CellRect(i);
  return Rect{c.X + kCellMargin, c.Y + kCellMargin, std::max(c.W - 2 * kCellMargin, 0),
              std::max(c.H - 2 * kCellMargin, 0)};
}

Rect Layout::CaptionRect(int i) const {
  const Rect k = cellContent(i);
  const int c = std::min(k.H, kCaptionMaxH);
  return Rect{k.X, k.Y + k.H - c, k.W, c};
}

Rect Layout::CoverBoxRect(int i) const {
  const Rect k = cellContent(i);
  const int c = std::min(k.H, kCaptionMaxH);
  return Rect{k.X, k.Y, k.W, std::max(k.H - c, 0)};
}

bool Layout::hitClose(int x, int y) const { return rectContains(CloseButton, x, y); }

std::optional<HitResult> Layout::hitFooter(int x, int y) const {
  if (y < Footer.Y || y >= Footer.Y + Footer.H) return std::nullopt;
  const int z = Bounds.W / kFooterZones;
  if (z < 1) return HitResult{};
  // The middle zone shows the page indicator and does nothing.
  static constexpr HitKind kZones[kFooterZones] = {
      HitKind::HitBack, HitKind::HitPrev, HitKind::HitNone, HitKind::HitNext, HitKind::HitSearch};
  const int zone = std::clamp(x / z, 0, kFooterZones - 1);
  return HitResult{kZones[zone], 0};
}

std::optional<HitResult> Layout::hitChrome(int x, int y) const {
  if (y < TitleBar.Y + TitleBar.H) {
    return HitResult{hitClose(x, y) ? HitKind::HitQuit : HitKind::HitScreenshot, 0};
  }
  if (auto footer = hitFooter(x, y)) return footer;
  if (y >= Footer.Y + Footer.H) return HitResult{};
  return std::nullopt;
}

HitResult Layout::Hit(int x, int y) const {
  if (auto chrome = hitChrome(x, y)) return *chrome;
  for (int i = 0; i < kRows; ++i) {
    const Rect& r = RowRects[i];
    if (y >= r.Y && y < r.Y + r.H) return HitResult{HitKind::HitRow, i};
  }
  return HitResult{};
}

HitResult Layout::HitGrid(int x, int y, int count) const {
  if (auto chrome = hitChrome(x, y)) return *chrome;
  const int n = std::min(kCells, count);
  for (int i = 0; i < n; ++i) {
    if (rectContains(cellContent(i), x, y)) return HitResult{HitKind::HitCell, i};
  }
  return HitResult{};
}

}  // namespace opds::ui
