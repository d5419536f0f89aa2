/*
 * Tests the browser's screen geometry on the default 1236 x 1648 panel and a few other sizes. It
 * covers tileSpan's rounding, the title bar, footer and close button, the 14 list rows and 3 x 3
 * grid tiles of the content area, the detail rectangles inside rows and tiles, and the list and
 * grid hit tests. Edge cases cover out-of-range indices, panels too short or too narrow for their
 * chrome, and taps outside the panel.
 */
#include "ui/layout.h"

#include <gtest/gtest.h>

#include <numeric>

#include "base/format.h"

namespace opds::ui {
namespace {

constexpr int kW = 1236;
constexpr int kH = 1648;

TEST(TileSpan, SpreadsTheRemainderOverTheFirstParts) {
  struct Case {
    const char* name;
    int total, n;
    std::vector<int> want;
  };
  // The remainder goes to the first parts: 1072 / 3 is 357 remainder 1, so only the first part is
  // 358. With more parts than pixels, the trailing parts are 0.
  const Case cases[] = {
      {"even", 9, 3, {3, 3, 3}},
      {"remainder first", 1072, 3, {358, 357, 357}},
      {"default rows",
       1418,
       14,
       {102, 102, 102, 102, 101, 101, 101, 101, 101, 101, 101, 101, 101, 101}},
      {"more parts than pixels", 2, 4, {1, 1, 0, 0}},
      {"zero total", 0, 3, {0, 0, 0}},
      {"negative total counts as zero", -7, 3, {0, 0, 0}},
      {"no parts", 10, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tileSpan(c.total, c.n), c.want);
  }
}

TEST(Layout, DefaultPanelChrome) {
  const Layout l = NewLayout(kW, kH);
  EXPECT_EQ(l.Bounds, (Rect{0, 0, 1236, 1648}));
  EXPECT_EQ(l.TitleBar, (Rect{0, 0, 1236, 120}));
  EXPECT_EQ(l.Footer, (Rect{0, 1538, 1236, 110}));
  EXPECT_EQ(l.CloseButton, (Rect{1130, 14, 92, 92}));
  // Sprintf's %+v form relies on Rect::FmtFields naming each field.
  EXPECT_EQ(Sprintf("%+v", l.Footer), "{X:0 Y:1538 W:1236 H:110}");
}

TEST(Layout, DefaultPanelRows) {
  const Layout l = NewLayout(kW, kH);
  // The content area runs from the title bar's bottom at 120 to the footer at 1538. That is 1418 =
  // 14 * 101 + 4, so rows 0 to 3 are 102 tall.
  int y = 120;
  for (int i = 0; i < Layout::kRows; ++i) {
    SCOPED_TRACE(i);
    const Rect r = l.RowRect(i);
    EXPECT_EQ(r, (Rect{0, y, 1236, i < 4 ? 102 : 101}));
    y += r.H;
  }
  // 1437 = 120 + 4 * 102 + 9 * 101.
  EXPECT_EQ(l.RowRect(13).Y, 1437);
  EXPECT_EQ(y, l.Footer.Y) << "the rows fill the 1418-pixel content area";
}

TEST(Layout, DefaultPanelTiles) {
  const Layout l = NewLayout(kW, kH);
  // 1236 splits evenly into three 412-pixel columns; 1418 / 3 is 472 remainder 2, so the first two
  // tile rows are 473 tall.
  const int heights[] = {473, 473, 472};
  const int tops[] = {120, 593, 1066};
  for (int i = 0; i < Layout::kCells; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(l.CellRect(i), (Rect{412 * (i % 3), tops[i / 3], 412, heights[i / 3]}));
  }
  EXPECT_EQ(l.CellRect(0), (Rect{0, 120, 412, 473}));
  EXPECT_EQ(l.CellRect(8), (Rect{824, 1066, 412, 472}));
}

TEST(Layout, NarrowPanelGivesTheExtraPixelToTheFirstColumn) {
  const Layout l = NewLayout(1072, 1448);
  EXPECT_EQ(l.CellRect(0).W, 358);
  EXPECT_EQ(l.CellRect(1), (Rect{358, 120, 357, l.CellRect(0).H}));
  EXPECT_EQ(l.CellRect(2).X, 715);
  EXPECT_EQ(l.CellRect(2).W, 357);
  EXPECT_EQ(l.CloseButton, (Rect{966, 14, 92, 92}));
}

TEST(Layout, RowAndTileDetailOnDefaultPanel) {
  const Layout l = NewLayout(kW, kH);
  // Row 0 is 102 tall, so the thumbnail is 102 - 20 = 82 square and the title starts at x 10 + 82
  // + 10 = 102, y 120 + 102 / 3 = 154. Row 13, 101 tall, gives 81 and 101.
  EXPECT_EQ(l.ThumbRect(0), (Rect{10, 130, 82, 82}));
  EXPECT_EQ(l.TitlePos(0), (Point{102, 154}));
  EXPECT_EQ(l.ThumbRect(13), (Rect{10, 1447, 81, 81}));
  EXPECT_EQ(l.TitlePos(13), (Point{101, 1470}));
  // Tile 0's content is 412 - 24 by 473 - 24. The caption takes its bottom 92 pixels from y 132 +
  // 449 - 92 = 489, leaving 357 for the cover.
  EXPECT_EQ(l.cellContent(0), (Rect{12, 132, 388, 449}));
  EXPECT_EQ(l.CaptionRect(0), (Rect{12, 489, 388, 92}));
  EXPECT_EQ(l.CoverBoxRect(0), (Rect{12, 132, 388, 357}));
  EXPECT_EQ(l.cellContent(8), (Rect{836, 1078, 388, 448}));
  EXPECT_EQ(l.CaptionRect(8), (Rect{836, 1434, 388, 92}));
  EXPECT_EQ(l.CoverBoxRect(8), (Rect{836, 1078, 388, 356}));
}

TEST(Layout, TallRowsCapTheThumbnailWidth) {
  // 140-pixel rows: the thumbnail is 120 tall but only 90 wide.
  const Layout l = NewLayout(600, 230 + 14 * 140);
  // The height 230 + 14 * 140 leaves a 1960-pixel content area, 140 per row. The title then starts
  // at x 10 + 90 + 10 = 110.
  EXPECT_EQ(l.ThumbRect(0), (Rect{10, 130, 90, 120}));
  EXPECT_EQ(l.TitlePos(0), (Point{110, 120 + 140 / 3}));
}

TEST(Layout, OutOfRangeIndicesGiveZeroGeometry) {
  const Layout l = NewLayout(kW, kH);
  // Out-of-range rows give the empty Rect, and the derived geometry is computed from it: the
  // thumbnail sits 10 pixels in with zero size, and the title's x is 10 + 0 + 10 = 20.
  for (int i : {-1, 14, 100}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(l.RowRect(i), Rect{});
    EXPECT_EQ(l.ThumbRect(i), (Rect{10, 10, 0, 0}));
    EXPECT_EQ(l.TitlePos(i), (Point{20, 0}));
  }
  for (int i : {-1, 9}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(l.CellRect(i), Rect{});
    // cellContent clamps the width and height, which would be -24, to 0.
    EXPECT_EQ(l.cellContent(i), (Rect{12, 12, 0, 0}));
    EXPECT_EQ(l.CaptionRect(i), (Rect{12, 12, 0, 0}));
    EXPECT_EQ(l.CoverBoxRect(i), (Rect{12, 12, 0, 0}));
  }
}

TEST(Layout, PanelShorterThanTheChromeHasNoContent) {
  // A 200-pixel panel puts the footer at 90, above the title bar's bottom at 120. The content
  // height clamps to 0, so every row and tile is 0 tall at y 120.
  const Layout l = NewLayout(300, 200);
  EXPECT_EQ(l.Footer, (Rect{0, 90, 300, 110}));
  for (int i = 0; i < Layout::kRows; ++i) EXPECT_EQ(l.RowRect(i), (Rect{0, 120, 300, 0}));
  EXPECT_EQ(l.CellRect(4), (Rect{100, 120, 100, 0}));
  // Tile 4 is 100 wide, so its content is 76 wide; with 0 height the caption is 0 tall too.
  EXPECT_EQ(l.CaptionRect(4), (Rect{112, 132, 76, 0}));
  EXPECT_EQ(l.ThumbRect(0), (Rect{10, 130, 0, 0}));
}

TEST(Layout, AuthorLineClearsTheTitleAndTheNextRow) {
  const Layout l = NewLayout(kW, kH);
  constexpr int kTitleBox = 50, kAuthorBox = 42, kAuthorText = 32;
  for (int i = 0; i < Layout::kRows; ++i) {
    SCOPED_TRACE(i);
    // The author box, 50 below the title, must start under the title's box, end above the next
    // row's title and start right of the next thumbnail. On row 0 the author is at 154 + 50 = 204
    // and its 42-pixel box ends at 246, before row 1's title at 256.
    const Point t = l.TitlePos(i);
    const Point a = l.AuthorPos(i);
    EXPECT_EQ(a.X, t.X);
    EXPECT_GE(a.Y, t.Y + kTitleBox) << "author box starts below the title box";
    if (i + 1 < Layout::kRows) {
      EXPECT_LE(a.Y + kAuthorText, l.TitlePos(i + 1).Y) << "author text ends above the next title";
      EXPECT_LE(a.Y + kAuthorBox, l.TitlePos(i + 1).Y);
      EXPECT_GE(a.X, l.ThumbRect(i + 1).X + l.ThumbRect(i + 1).W) << "right of the next thumbnail";
    }
  }
  EXPECT_EQ(l.AuthorPos(0), (Point{102, 204}));
  // Row 13's author box ends at 1470 + 50 + 42 = 1562.
  EXPECT_LE(l.AuthorPos(13).Y + kAuthorBox, 1571) << "clear of the footer labels";
}

struct HitCase {
  const char* name;
  int x, y;
  HitResult want;
};

TEST(Layout, HitOnListScreen) {
  const Layout l = NewLayout(kW, kH);
  const HitResult none{};
  // Footer zones are 1236 / 5 = 247 pixels wide, and x / 247 is clamped to 0 through 4. So the
  // pixel left over at 1235 and any x right of the panel go to zone 4. Division truncates toward
  // zero, so -300 gives -1 and clamps to 0. Any y above 120, even off the panel, is title bar.
  const HitCase cases[] = {
      {"title bar bottom line", 500, 119, {HitKind::HitScreenshot, 0}},
      {"first content line is row 0", 500, 120, {HitKind::HitRow, 0}},
      {"row ignores x", 1235, 121, {HitKind::HitRow, 0}},
      {"row 0 last line", 0, 221, {HitKind::HitRow, 0}},
      {"row 1 first line", 0, 222, {HitKind::HitRow, 1}},
      {"row 13", 600, 1437, {HitKind::HitRow, 13}},
      {"last content line", 600, 1537, {HitKind::HitRow, 13}},
      {"close button corner", 1130, 14, {HitKind::HitQuit, 0}},
      {"close button far corner", 1221, 105, {HitKind::HitQuit, 0}},
      {"just right of close", 1222, 14, {HitKind::HitScreenshot, 0}},
      {"just above close", 1130, 13, {HitKind::HitScreenshot, 0}},
      {"just left of close", 1129, 50, {HitKind::HitScreenshot, 0}},
      {"just below close", 1130, 106, {HitKind::HitScreenshot, 0}},
      {"above the panel", 10, -5, {HitKind::HitScreenshot, 0}},
      {"footer zone 0 start", 0, 1538, {HitKind::HitBack, 0}},
      {"footer zone 0 end", 246, 1600, {HitKind::HitBack, 0}},
      {"footer zone 1 start", 247, 1600, {HitKind::HitPrev, 0}},
      {"footer zone 1 end", 493, 1600, {HitKind::HitPrev, 0}},
      {"footer middle start", 494, 1600, none},
      {"footer middle end", 740, 1600, none},
      {"footer zone 3 start", 741, 1600, {HitKind::HitNext, 0}},
      {"footer zone 3 end", 987, 1600, {HitKind::HitNext, 0}},
      {"footer zone 4 start", 988, 1647, {HitKind::HitSearch, 0}},
      {"footer remainder belongs to zone 4", 1235, 1600, {HitKind::HitSearch, 0}},
      {"right of the panel clamps to zone 4", 5000, 1600, {HitKind::HitSearch, 0}},
      {"left of the panel clamps to zone 0", -300, 1600, {HitKind::HitBack, 0}},
      {"below the footer", 100, 1648, none},
  };
  for (const HitCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(l.Hit(c.x, c.y), c.want);
  }
}

TEST(Layout, HitOnGridScreen) {
  const Layout l = NewLayout(kW, kH);
  const HitResult none{};
  // With count 4 only tiles 0 to 3 answer. Tile 0's content spans x 12 to 399 and y 132 to 580, so
  // x 405 falls between tile 0's content and tile 1's, which starts at 424.
  const HitCase cases[] = {
      {"tile 0 content corner", 12, 132, {HitKind::HitCell, 0}},
      {"tile 0 content far corner", 399, 580, {HitKind::HitCell, 0}},
      {"tile 0 margin, 5 pixels in", 5, 200, none},
      {"tile 0 top margin", 100, 125, none},
      {"between tiles 0 and 1", 405, 300, none},
      {"tile 3", 20, 605, {HitKind::HitCell, 3}},
      {"tile 4 is beyond count", 500, 700, none},
      {"tile 8 is beyond count", 1000, 1200, none},
      {"chrome still answers", 1150, 50, {HitKind::HitQuit, 0}},
      {"footer still answers", 1000, 1600, {HitKind::HitSearch, 0}},
  };
  for (const HitCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(l.HitGrid(c.x, c.y, 4), c.want);
  }
  // count is capped at 9, and a count of 0 or less tests no tile.
  EXPECT_EQ(l.HitGrid(1000, 1200, 9), (HitResult{HitKind::HitCell, 8}));
  EXPECT_EQ(l.HitGrid(1000, 1200, 50), (HitResult{HitKind::HitCell, 8}));
  EXPECT_EQ(l.HitGrid(20, 140, 0), none);
  EXPECT_EQ(l.HitGrid(20, 140, -1), none);
}

TEST(Layout, GridWithFourTilesNeverReportsAHigherIndex) {
  const Layout l = NewLayout(kW, kH);
  // Sweeps every seventh pixel of the panel.
  for (int y = 0; y < kH; y += 7) {
    for (int x = 0; x < kW; x += 7) {
      const HitResult h = l.HitGrid(x, y, 4);
      if (h.Kind == HitKind::HitCell) {
        ASSERT_LE(h.Index, 3) << x << "," << y;
      }
    }
  }
}

TEST(Layout, FooterTooNarrowForZonesHitsNothing) {
  // A 4-pixel width makes the zones 4 / 5 = 0 pixels wide, so a tap in the footer, which spans y
  // 290 to 399, answers HitNone.
  const Layout l = NewLayout(4, 400);
  EXPECT_EQ(l.Hit(0, 300), HitResult{});
  EXPECT_EQ(l.Hit(3, 399), HitResult{});
  EXPECT_EQ(l.hitChrome(0, 300), HitResult{}) << "handled, not passed on to the rows";
}

TEST(Layout, ChromeLeavesTheContentAreaToTheCaller) {
  const Layout l = NewLayout(kW, kH);
  // y 120 and 1537 are the first and last content lines, which are left to the caller. hitFooter
  // alone also returns nullopt below the footer, where hitChrome answers HitNone.
  EXPECT_EQ(l.hitChrome(10, 120), std::nullopt);
  EXPECT_EQ(l.hitChrome(10, 1537), std::nullopt);
  EXPECT_EQ(l.hitFooter(10, 1537), std::nullopt);
  EXPECT_EQ(l.hitFooter(10, 1648), std::nullopt);
  EXPECT_TRUE(l.hitClose(1130, 14));
  EXPECT_FALSE(l.hitClose(1222, 14));
}

}  // namespace
}  // namespace opds::ui
