#include "ui/dialog_layout.h"

#include <gtest/gtest.h>

namespace opds::ui {
namespace {

const Layout kDefault = NewLayout(1236, 1648);

// The frame every dialog on the default panel shares: box, cover, title and
// author line.
DialogRects defaultFrame() {
  DialogRects d;
  d.Box = {100, 100, 1036, 1448};
  d.Cover = {124, 124, 329, 470};
  d.Title = {477, 124, 635, 40};
  d.Author = {477, 174, 635, 32};
  return d;
}

// `frame` with the rectangles under the cover.
DialogRects with(DialogRects frame, Rect summary, Rect message, std::vector<Rect> buttons,
                 Rect close) {
  frame.Summary = summary;
  frame.Message = message;
  frame.Buttons = std::move(buttons);
  frame.Close = close;
  return frame;
}

// Ten buttons 52 pixels high from y 774, 16 apart.
std::vector<Rect> tenShrunkButtons() {
  std::vector<Rect> out;
  for (int k = 0; k < 10; ++k) out.push_back({124, 774 + k * 68, 988, 52});
  return out;
}

TEST(DialogLayout, PlacesEveryRectangle) {
  DialogRects small;  // 300 x 300: inner width 52, cover 17 wide (24 tall, raised to 82)
  small.Box = {100, 100, 100, 100};
  small.Cover = {124, 124, 17, 82};
  small.Title = {165, 124, 11, 40};
  small.Author = {165, 174, 11, 32};
  DialogRects tiny;  // 150 x 150: no box left at all
  tiny.Box = {75, 75, 0, 0};
  tiny.Cover = {99, 99, 0, 82};
  tiny.Title = {123, 99, 0, 40};
  tiny.Author = {123, 149, 0, 32};

  struct Case {
    const char* name;
    Layout layout;
    int count;
    bool summary;
    DialogRects want;
  };
  const Case cases[] = {
      {"one button under the cover", kDefault, 1, false,
       with(defaultFrame(), {}, {}, {{124, 604, 988, 90}}, {124, 726, 988, 90})},
      {"buttons 16 apart, close 32 under the last", kDefault, 3, false,
       with(defaultFrame(), {}, {}, {{124, 604, 988, 90}, {124, 710, 988, 90}, {124, 816, 988, 90}},
            {124, 938, 988, 90})},
      {"a summary pushes the buttons down", kDefault, 1, true,
       with(defaultFrame(), {124, 604, 988, 160}, {}, {{124, 774, 988, 90}}, {124, 896, 988, 90})},
      {"ten formats with a summary shrink the buttons", kDefault, 10, true,
       with(defaultFrame(), {124, 604, 988, 160}, {}, tenShrunkButtons(), {124, 1470, 988, 52})},
      {"no formats: a two-button message", kDefault, 0, false,
       with(defaultFrame(), {}, {124, 604, 988, 196}, {}, {124, 832, 988, 90})},
      {"a negative count is none", kDefault, -3, false,
       with(defaultFrame(), {}, {124, 604, 988, 196}, {}, {124, 832, 988, 90})},
      {"no formats under a summary", kDefault, 0, true,
       with(defaultFrame(), {124, 604, 988, 160}, {124, 774, 988, 196}, {}, {124, 1002, 988, 90})},
      {"small panel: minimum cover, one-pixel buttons", NewLayout(300, 300), 2, true,
       with(small, {124, 216, 52, 160}, {}, {{124, 386, 52, 1}, {124, 403, 52, 1}},
            {124, 436, 52, 1})},
      {"a panel smaller than the border", NewLayout(150, 150), 1, false,
       with(tiny, {}, {}, {{99, 191, 0, 1}}, {99, 224, 0, 1})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DialogRects d = DialogLayout(c.layout, c.count, c.summary);
    EXPECT_EQ(d.Box, c.want.Box);
    EXPECT_EQ(d.Cover, c.want.Cover);
    EXPECT_EQ(d.Title, c.want.Title);
    EXPECT_EQ(d.Author, c.want.Author);
    EXPECT_EQ(d.Summary, c.want.Summary);
    EXPECT_EQ(d.Message, c.want.Message);
    EXPECT_EQ(d.Buttons, c.want.Buttons);
    EXPECT_EQ(d.Close, c.want.Close);
  }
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
