#include "ui/dialog.h"

#include <gtest/gtest.h>

namespace opds::ui {
namespace {

const Layout kDefault = NewLayout(1236, 1648);

TEST(DialogLayout, DefaultPanelFrame) {
  for (bool summary : {false, true}) {
    SCOPED_TRACE(summary);
    const DialogRects d = DialogLayout(kDefault, 1, summary);
    EXPECT_EQ(d.Box, (Rect{100, 100, 1036, 1448}));
    EXPECT_EQ(d.Cover, (Rect{124, 124, 329, 470}));
    EXPECT_EQ(d.Title, (Rect{477, 124, 635, 40}));
    EXPECT_EQ(d.Author, (Rect{477, 174, 635, 32}));
  }
}

TEST(DialogLayout, ButtonsWithoutSummaryStartUnderTheCover) {
  const DialogRects d = DialogLayout(kDefault, 3, false);
  EXPECT_EQ(d.Summary, Rect{});
  EXPECT_EQ(d.Message, Rect{});
  const std::vector<Rect> want = {
      {124, 604, 988, 90},
      {124, 710, 988, 90},
      {124, 816, 988, 90},
  };
  EXPECT_EQ(d.Buttons, want);
  EXPECT_EQ(d.Close, (Rect{124, 938, 988, 90}));
}

TEST(DialogLayout, SummaryPushesTheButtonsDown) {
  const DialogRects d = DialogLayout(kDefault, 1, true);
  EXPECT_EQ(d.Summary, (Rect{124, 604, 988, 160}));
  ASSERT_EQ(d.Buttons.size(), 1u);
  EXPECT_EQ(d.Buttons[0], (Rect{124, 774, 988, 90}));
  EXPECT_EQ(d.Close, (Rect{124, 896, 988, 90}));
}

TEST(DialogLayout, TenFormatsWithSummaryShrinkTheButtons) {
  const DialogRects d = DialogLayout(kDefault, 10, true);
  ASSERT_EQ(d.Buttons.size(), 10u);
  int y = 774;
  for (size_t k = 0; k < d.Buttons.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(d.Buttons[k], (Rect{124, y, 988, 52}));
    y += 52 + 16;
  }
  EXPECT_EQ(d.Close, (Rect{124, 1470, 988, 52}));
}

TEST(DialogLayout, NoFormatsShowsATwoButtonMessage) {
  for (int count : {0, -3}) {
    SCOPED_TRACE(count);
    const DialogRects d = DialogLayout(kDefault, count, false);
    EXPECT_TRUE(d.Buttons.empty());
    EXPECT_EQ(d.Message, (Rect{124, 604, 988, 196}));
    EXPECT_EQ(d.Close, (Rect{124, 832, 988, 90}));
  }
  const DialogRects s = DialogLayout(kDefault, 0, true);
  EXPECT_EQ(s.Message, (Rect{124, 774, 988, 196}));
  EXPECT_EQ(s.Close, (Rect{124, 1002, 988, 90}));
}

TEST(DialogLayout, ShrunkButtonsStayInsideTheBox) {
  for (const Layout& l : {kDefault, NewLayout(1072, 1448), NewLayout(758, 1024)}) {
    for (int count = 0; count <= 14; ++count) {
      for (bool summary : {false, true}) {
        SCOPED_TRACE(testing::Message() << l.Bounds.W << "x" << l.Bounds.H << " count " << count
                                        << " summary " << summary);
        const DialogRects d = DialogLayout(l, count, summary);
        EXPECT_LE(d.Close.Y + d.Close.H, d.Box.Y + d.Box.H - 24);
        EXPECT_LE(d.Close.H, 90);
        for (const Rect& b : d.Buttons) EXPECT_EQ(b.H, d.Close.H);
      }
    }
  }
}

TEST(DialogLayout, SmallPanelKeepsTheMinimumCoverAndOnePixelButtons) {
  // 300 x 300: box 100 x 100, inner width 52, cover 17 wide (24 tall, raised
  // to 82), and no free height left under it.
  const DialogRects d = DialogLayout(NewLayout(300, 300), 2, true);
  EXPECT_EQ(d.Box, (Rect{100, 100, 100, 100}));
  EXPECT_EQ(d.Cover, (Rect{124, 124, 17, 82}));
  EXPECT_EQ(d.Title, (Rect{165, 124, 11, 40}));
  EXPECT_EQ(d.Summary, (Rect{124, 216, 52, 160}));
  const std::vector<Rect> want = {{124, 386, 52, 1}, {124, 403, 52, 1}};
  EXPECT_EQ(d.Buttons, want);
  EXPECT_EQ(d.Close, (Rect{124, 436, 52, 1}));

  const DialogRects empty = DialogLayout(NewLayout(150, 150), 1, false);
  EXPECT_EQ(empty.Box, (Rect{75, 75, 0, 0}));
  EXPECT_EQ(empty.Cover, (Rect{99, 99, 0, 82}));
  EXPECT_EQ(empty.Title, (Rect{123, 99, 0, 40}));
}

TEST(DialogHit, FindsButtonsCloseAndOutside) {
  struct Case {
    const char* name;
    int count;
    bool summary;
    int x, y;
    DialogHitResult want;
  };
  const Case cases[] = {
      {"outside the box", 3, false, 50, 50, {-1, false, false}},
      {"box edge is inside", 3, false, 100, 100, {-1, false, true}},
      {"right of the box", 3, false, 1136, 700, {-1, false, false}},
      {"cover does nothing", 3, false, 200, 300, {-1, false, true}},
      {"first button", 3, false, 124, 604, {0, false, true}},
      {"first button's last line", 3, false, 1111, 693, {0, false, true}},
      {"gap between buttons", 3, false, 500, 694, {-1, false, true}},
      {"second button", 3, false, 500, 710, {1, false, true}},
      {"third button", 3, false, 500, 905, {2, false, true}},
      {"close button", 3, false, 500, 938, {-1, true, true}},
      {"left margin beside a button", 3, false, 110, 650, {-1, false, true}},
      {"under the close button", 3, false, 500, 1100, {-1, false, true}},
      {"summary does nothing", 2, true, 500, 650, {-1, false, true}},
      {"button under summary", 2, true, 500, 774, {0, false, true}},
      {"message does nothing", 0, false, 500, 700, {-1, false, true}},
      {"close without formats", 0, false, 500, 832, {-1, true, true}},
      {"tenth shrunk button", 10, true, 500, 774 + 9 * 68, {9, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DialogHit(kDefault, c.count, c.summary, c.x, c.y), c.want);
  }
}

}  // namespace
}  // namespace opds::ui
