#pragma once

#include <array>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace opds::ui {

// A half-open screen rectangle in pixels: origin at the panel's top-left
// corner, x to the right, y downwards.
struct Rect {
  int X = 0;
  int Y = 0;
  int W = 0;
  int H = 0;

  bool operator==(const Rect&) const = default;
  // Field names and values, so that %+v prints {X:0 Y:1538 W:1236 H:110}.
  std::vector<std::pair<std::string, std::string>> FmtFields() const;
};

// True when X <= x < X+W and Y <= y < Y+H; an empty rectangle holds nothing.
bool rectContains(const Rect& r, int x, int y);

// Lets test failures print rectangles readably.
void PrintTo(const Rect& r, std::ostream* os);

// A point on the panel, such as the top-left corner of a text.
struct Point {
  int X = 0;
  int Y = 0;

  bool operator==(const Point&) const = default;
};

// What a tap hit on a list or grid screen; the values are fixed.
enum class HitKind : int {
  HitNone = 0,        // nothing
  HitRow = 1,         // a list row; the index is the row on the page
  HitCell = 2,        // a grid tile; the index is the tile on the page
  HitBack = 3,        // footer zone 1
  HitPrev = 4,        // footer zone 2
  HitNext = 5,        // footer zone 4
  HitQuit = 6,        // the close button in the title bar
  HitScreenshot = 7,  // the rest of the title bar
  HitSearch = 8,      // footer zone 5
};

// A hit test's answer: the kind and, for rows and tiles, the index (else 0).
struct HitResult {
  HitKind Kind = HitKind::HitNone;
  int Index = 0;

  bool operator==(const HitResult&) const = default;
};

void PrintTo(const HitResult& h, std::ostream* os);

// Splits total into n parts that add up to it, in order: total/n each, the
// first total%n parts one pixel larger. n <= 0 gives no parts; a negative
// total counts as 0.
std::vector<int> tileSpan(int total, int n);

// The browser's screen geometry, computed once from the panel size. A plain
// value: copy it freely. Index arguments out of range give all-zero results
// (rectangles) rather than failing.
struct Layout {
  static constexpr int kRows = 14;  // list rows per page
  static constexpr int kCells = 9;  // grid tiles per page (3 x 3)

  Rect Bounds;
  Rect TitleBar;
  Rect Footer;
  Rect CloseButton;
  std::array<Rect, kRows> RowRects;
  std::array<Rect, kCells> CellRects;

  Rect RowRect(int i) const;
  Rect CellRect(int i) const;

  // Thumbnail box of list row i: 10 pixels in, at most 90 wide.
  Rect ThumbRect(int i) const;
  // Top-left corner of list row i's title (size 40, box height 50).
  Point TitlePos(int i) const;
  // Top-left corner of list row i's author line (size 32, box height 42).
  Point AuthorPos(int i) const;

  // Tile i less a 12-pixel margin on every side.
  Rect cellContent(int i) const;
  // The bottom 92 pixels (at most) of tile i's content: title and author.
  Rect CaptionRect(int i) const;
  // The rest of tile i's content, above the caption: the cover.
  Rect CoverBoxRect(int i) const;

  // Hit test of a list screen: chrome first, then the row whose vertical
  // span holds y (all 14 rows, full width, whatever is shown on them).
  HitResult Hit(int x, int y) const;
  // Hit test of a grid screen showing count tiles: chrome first, then the
  // content area of one of the first min(9, count) tiles; margins hit nothing.
  HitResult HitGrid(int x, int y, int count) const;

  // The title-bar and footer test shared by both screens; nullopt when the
  // tap lies in the content area and the caller must look further.
  std::optional<HitResult> hitChrome(int x, int y) const;
  bool hitClose(int x, int y) const;
  // The footer's five zones; nullopt when y is outside the footer.
  std::optional<HitResult> hitFooter(int x, int y) const;
};

// The layout of a panel of width W and height H.
Layout NewLayout(int W, int H);

// The 14 list rows filling the content area (top, height) across width.
std::array<Rect, Layout::kRows> tileRows(int width, int top, int height);
// The 3 x 3 tiles filling the content area, row by row.
std::array<Rect, Layout::kCells> tileGrid(int width, int top, int height);

}  // namespace opds::ui
