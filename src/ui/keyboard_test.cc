/*
 * Tests the on-screen keyboard against a 1236 x 1648 panel whose keyboard takes the bottom 650
 * pixels. It checks the labels, actions and code points of each layer's 42 keys, how NextLayer
 * cycles the layers, the exact pixels in which the rows and keys tile the area, and how Hit maps
 * taps to keys. The key-definition helpers and the row layout functions are checked on their own
 * at the end. Every test builds its keyboard through NewKeyboard, so each one starts on layer 0.
 */
#include "ui/keyboard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace opds::ui {
namespace {

constexpr int kW = 1236;
constexpr int kH = 1648;
// kTop is 998, so the keyboard is 650 pixels tall: five rows of exactly 130.
constexpr int kTop = kH - 650;

// The labels of each row, joined by blanks.
std::vector<std::string> rowLabels(const std::vector<Key>& keys) {
  // Keys() returns the rows flat, so the row sizes 10, 9, 9, 9 and 5 (42 in all) split it back.
  // The size check on k keeps a short key list from reading past its end; such a list gives
  // shorter or empty rows instead.
  const size_t counts[] = {10, 9, 9, 9, 5};
  std::vector<std::string> rows;
  size_t at = 0;
  for (size_t n : counts) {
    std::string row;
    for (size_t k = at; k < at + n && k < keys.size(); ++k) {
      if (!row.empty()) row += ' ';
      row += keys[k].Label;
    }
    rows.push_back(row);
    at += n;
  }
  return rows;
}

// Widths of keys[from] to keys[from+n-1]. Unlike rowLabels it does no bounds check, so callers
// assert the key count first.
std::vector<int> widths(const std::vector<Key>& keys, size_t from, size_t n) {
  std::vector<int> w;
  for (size_t k = from; k < from + n; ++k) w.push_back(keys[k].Rect.W);
  return w;
}

TEST(Keyboard, LayersHaveTheirRows) {
  struct Case {
    int layer;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {0,
       {"q w e r t y u i o p", "a s d f g h j k l", "' , . - : ; ? ! /", "Cancel z x c v b n m Del",
        "ABC . Space Clear Search"}},
      {1,
       {"Q W E R T Y U I O P", "A S D F G H J K L", "' , . - : ; ? ! /", "Cancel Z X C V B N M Del",
        "123 . Space Clear Search"}},
      {2,
       {"1 2 3 4 5 6 7 8 9 0", "@ # $ % ^ & * ( )", "~ ` + = [ ] { } |",
        "Cancel < > _ \\ \" ' : Del", "abc . Space Clear Search"}},
  };
  Keyboard kb = NewKeyboard(kW, kH, kTop);
  // One keyboard is stepped through the layers in order, so each case's layer must follow the
  // previous one. The ASSERT stops at the first mismatch rather than comparing labels of the wrong
  // layer.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layer);
    ASSERT_EQ(kb.layer(), c.layer);
    const std::vector<Key> keys = kb.Keys();
    EXPECT_EQ(keys.size(), 42u);
    EXPECT_EQ(rowLabels(keys), c.rows);
    kb.NextLayer();
  }
  EXPECT_EQ(kb.layer(), 0) << "three NextLayer calls come back to lower case";
  // Index 37 is the first key of the bottom row, the layer toggle; on layer 0 it names layer 1.
  EXPECT_EQ(kb.Keys()[37].Label, "ABC");
}

TEST(Keyboard, KeysCarryTheirActions) {
  Keyboard kb = NewKeyboard(kW, kH, kTop);
  // Two steps reach layer 2, digits and symbols, where every character key is a single ASCII
  // character.
  kb.NextLayer();
  kb.NextLayer();
  const std::vector<Key> keys = kb.Keys();
  // Keys 0 to 27 are the three upper rows (10 + 9 + 9). The one-byte label comparison holds only
  // because these characters are ASCII.
  for (size_t k = 0; k < 28; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(keys[k].Action, KeyAction::KeyChar);
    EXPECT_EQ(std::string(1, static_cast<char>(keys[k].Char)), keys[k].Label);
  }
  EXPECT_EQ(keys[28].Action, KeyAction::KeyCancel);
  EXPECT_EQ(keys[28].Char, 0u);
  // Row 4 runs Cancel at 28, then < > _ at 29 to 31, so the backslash is 32 and the double quote
  // 33, with Del at 36.
  EXPECT_EQ(keys[32].Char, U'\\');
  EXPECT_EQ(keys[33].Char, U'"');
  EXPECT_EQ(keys[36].Action, KeyAction::KeyBackspace);
  EXPECT_EQ(keys[36].Label, "Del");

  struct Want {
    const char* label;
    KeyAction action;
    char32_t ch;
  };
  // The Space key carries U' ' although its action is KeySpace; the toggle, Clear and Search carry
  // 0.
  const Want bottom[] = {
      {"abc", KeyAction::KeyLayer, 0},      {".", KeyAction::KeyChar, U'.'},
      {"Space", KeyAction::KeySpace, U' '}, {"Clear", KeyAction::KeyClear, 0},
      {"Search", KeyAction::KeySearch, 0},
  };
  for (size_t k = 0; k < 5; ++k) {
    SCOPED_TRACE(bottom[k].label);
    EXPECT_EQ(keys[37 + k].Label, bottom[k].label);
    EXPECT_EQ(keys[37 + k].Action, bottom[k].action);
    EXPECT_EQ(keys[37 + k].Char, bottom[k].ch);
  }
}

TEST(Keyboard, ToggleNamesTheLayerItSelects) {
  Keyboard kb = NewKeyboard(kW, kH, kTop);
  const std::string names[] = {"abc", "ABC", "123"};
  // The toggle is read before NextLayer and compared with the layer reached after it, so it must
  // name the layer it selects. Six passes go round the cycle twice, and (layer + 2) % 3 recovers
  // the layer the label came from for the message.
  for (int i = 0; i < 6; ++i) {
    const std::vector<Key> keys = kb.Keys();
    const std::string toggle = keys[37].Label;
    kb.NextLayer();
    EXPECT_EQ(toggle, names[kb.layer()]) << "on layer " << (kb.layer() + 2) % 3;
  }
}

TEST(Keyboard, DefaultPanelGeometry) {
  const Keyboard kb = NewKeyboard(kW, kH, kTop);
  // The area is {0, kTop, kW, kH - kTop}.
  EXPECT_EQ(kb.Rect(), (Rect{0, 998, 1236, 650}));
  const std::vector<Key> keys = kb.Keys();
  ASSERT_EQ(keys.size(), 42u);
  // 1236 over 10 keys is 123 remainder 6, so tileSpan gives the first six keys one extra pixel;
  // over 9 keys it is 137 remainder 3.
  EXPECT_EQ(widths(keys, 0, 10),
            (std::vector<int>{124, 124, 124, 124, 124, 124, 123, 123, 123, 123}));
  const std::vector<int> nine = {138, 138, 138, 137, 137, 137, 137, 137, 137};
  EXPECT_EQ(widths(keys, 10, 9), nine);
  EXPECT_EQ(widths(keys, 19, 9), nine);
  EXPECT_EQ(widths(keys, 28, 9), nine);
  // The bottom row splits by ratios summing to 9: 1236 * 1.5 / 9 = 206, 1236 / 9 = 137.3 truncated
  // to 137, then 412 and 206, and Search takes the remaining 275.
  EXPECT_EQ(widths(keys, 37, 5), (std::vector<int>{206, 137, 412, 206, 275}));
  EXPECT_EQ(keys[0].Rect, (Rect{0, 998, 124, 130}));
  EXPECT_EQ(keys[10].Rect, (Rect{0, 1128, 138, 130}));
  // Del is row 4's last key: y = 998 + 3 * 130 = 1388 and x = 3 * 138 + 5 * 137 = 1099, so it ends
  // exactly at 1236.
  EXPECT_EQ(keys[36].Rect, (Rect{1099, 1388, 137, 130}));
  EXPECT_EQ(keys[39].Rect, (Rect{343, 1518, 412, 130}));
  EXPECT_EQ(keys[41].Rect, (Rect{961, 1518, 275, 130}));
}

TEST(Keyboard, KeysTileTheAreaWithoutGaps) {
  struct Case {
    int w, h, top;
    std::vector<int> rowHeights;
  };
  // Heights come from tileSpan over five rows: 652 / 5 = 130 remainder 2 for the second panel and
  // 424 / 5 = 84 remainder 4 for the third. The 7 x 4 panel leaves the last row 0 tall and most
  // keys 0 wide, yet the sums still match.
  const Case cases[] = {
      {1236, 1648, 998, {130, 130, 130, 130, 130}},
      {1072, 1448, 796, {131, 131, 130, 130, 130}},
      {758, 1024, 600, {85, 85, 85, 85, 84}},
      {7, 4, 0, {1, 1, 1, 1, 0}},
  };
  const size_t counts[] = {10, 9, 9, 9, 5};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " top " << c.top);
    const std::vector<Key> keys = NewKeyboard(c.w, c.h, c.top).Keys();
    size_t at = 0;
    int y = c.top;
    // Each key must start where the previous one ended, and each row where the previous row ended,
    // so the widths and heights must add up exactly to the panel's width and bottom.
    for (size_t row = 0; row < 5; ++row) {
      int x = 0;
      for (size_t k = at; k < at + counts[row]; ++k) {
        EXPECT_EQ(keys[k].Rect.X, x);
        EXPECT_EQ(keys[k].Rect.Y, y);
        EXPECT_EQ(keys[k].Rect.H, c.rowHeights[row]);
        x += keys[k].Rect.W;
      }
      EXPECT_EQ(x, c.w) << "row " << row << " fills the width";
      y += c.rowHeights[row];
      at += counts[row];
    }
    EXPECT_EQ(y, c.h);
  }
}

TEST(Keyboard, BottomRowRatios) {
  const std::vector<double> ratios(std::begin(kBottomRowRatios), std::end(kBottomRowRatios));
  struct Case {
    int width;
    std::vector<int> want;
  };
  // Width 8 shows the truncation: 1.33, 0.89, 2.67 and 1.33 become 1, 0, 2 and 1, and Search takes
  // the remaining 4. Width 0 gives all-zero parts.
  const Case cases[] = {
      {1236, {206, 137, 412, 206, 275}},
      {1072, {178, 119, 357, 178, 240}},
      {758, {126, 84, 252, 126, 170}},
      {0, {0, 0, 0, 0, 0}},
      {8, {1, 0, 2, 1, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    EXPECT_EQ(tileRatios(c.width, ratios), c.want);
    // layoutRatioRow starts at x 0 whatever the y, so the expected rectangles are the running sums
    // of the wanted widths.
    const std::vector<Key> row = layoutRatioRow(row5Defs(0), 40, c.width, 30, ratios);
    ASSERT_EQ(row.size(), 5u);
    int x = 0;
    for (size_t k = 0; k < row.size(); ++k) {
      EXPECT_EQ(row[k].Rect, (Rect{x, 40, c.want[k], 30}));
      x += c.want[k];
    }
  }
  // No ratios give no parts; a single ratio makes the last part, which takes the whole total.
  EXPECT_EQ(tileRatios(100, {}), std::vector<int>{});
  EXPECT_EQ(tileRatios(100, {1.0}), std::vector<int>{100});
}

TEST(Keyboard, HitFindsTheKeyUnderTheTap) {
  const Keyboard kb = NewKeyboard(kW, kH, kTop);
  const std::vector<Key> keys = kb.Keys();
  for (const Key& k : keys) {
    SCOPED_TRACE(k.Label);
    // The top-left corner, the bottom-right pixel (the last one inside the half-open rectangle)
    // and the centre of each key must all find that same key.
    for (auto [x, y] : {std::pair{k.Rect.X, k.Rect.Y},
                        std::pair{k.Rect.X + k.Rect.W - 1, k.Rect.Y + k.Rect.H - 1},
                        std::pair{k.Rect.X + k.Rect.W / 2, k.Rect.Y + k.Rect.H / 2}}) {
      const std::optional<Key> hit = kb.Hit(x, y);
      ASSERT_TRUE(hit.has_value());
      EXPECT_EQ(*hit, k);
    }
  }
}

TEST(Keyboard, HitOutsideTheAreaFindsNothing) {
  struct Case {
    const char* name;
    int top, x, y;
  };
  // The area's height is max(kH - top, 0), so a top at or below the bottom edge leaves an empty
  // area that no tap can hit.
  const Case cases[] = {
      {"just above top", kTop, 10, kTop - 1},
      {"x at screen width", kTop, kW, kTop + 10},
      {"left of the panel", kTop, -1, kTop + 10},
      {"y at screen height", kTop, 10, kH},
      {"top at the bottom edge", kH, 10, kH - 1},
      {"top below the bottom edge", kH + 50, 10, kH + 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NewKeyboard(kW, kH, c.top).Hit(c.x, c.y), std::nullopt);
  }
  EXPECT_EQ(NewKeyboard(kW, kH, kH + 50).Rect(), (Rect{0, kH + 50, kW, 0}));
  // The panel's bottom-right pixel is still inside the area, on the last bottom-row key.
  ASSERT_TRUE(NewKeyboard(kW, kH, kTop).Hit(kW - 1, kH - 1).has_value());
  EXPECT_EQ(NewKeyboard(kW, kH, kTop).Hit(kW - 1, kH - 1)->Label, "Search");
}

TEST(Keyboard, HitFollowsTheLayer) {
  Keyboard kb = NewKeyboard(kW, kH, kTop);
  // (5, kTop + 5) lies in the first key of the top row, whose code point changes with the layer.
  EXPECT_EQ(kb.Hit(5, kTop + 5)->Char, U'q');
  kb.NextLayer();
  EXPECT_EQ(kb.Hit(5, kTop + 5)->Char, U'Q');
  kb.NextLayer();
  EXPECT_EQ(kb.Hit(5, kTop + 5)->Char, U'1');
}

TEST(KeyDefs, BuildingBlocks) {
  // charKeys makes one key per code point, not per byte: the two-byte é gives a single key.
  EXPECT_EQ(charKey(U'é'), (KeyDef{"é", KeyAction::KeyChar, U'é'}));
  EXPECT_EQ(charKeys("aé"), (std::vector<KeyDef>{{"a", KeyAction::KeyChar, U'a'},
                                                 {"é", KeyAction::KeyChar, U'é'}}));
  const std::vector<KeyDef> row4 = row4Defs("xy");
  ASSERT_EQ(row4.size(), 4u);
  EXPECT_EQ(row4.front(), (KeyDef{"Cancel", KeyAction::KeyCancel, 0}));
  EXPECT_EQ(row4.back(), (KeyDef{"Del", KeyAction::KeyBackspace, 0}));
  EXPECT_EQ(layerToggleLabel(0), "abc");
  EXPECT_EQ(layerToggleLabel(1), "ABC");
  EXPECT_EQ(layerToggleLabel(2), "123");
  for (int layer = 0; layer < 3; ++layer) {
    const auto rows = rowDefs(layer);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].size(), 10u);
    EXPECT_EQ(rows[1].size(), 9u);
    EXPECT_EQ(rows[2].size(), 9u);
    EXPECT_EQ(rows[3].size(), 9u);
  }
}

TEST(KeyDefs, LayoutRowStartsAtX) {
  // A width of 10 over three keys splits 4, 3, 3 by tileSpan, placed from x 5 at 5, 9 and 12.
  const std::vector<Key> row = layoutRow(charKeys("abc"), 5, 7, 10, 3);
  ASSERT_EQ(row.size(), 3u);
  EXPECT_EQ(row[0].Rect, (Rect{5, 7, 4, 3}));
  EXPECT_EQ(row[1].Rect, (Rect{9, 7, 3, 3}));
  EXPECT_EQ(row[2].Rect, (Rect{12, 7, 3, 3}));
  EXPECT_TRUE(layoutRow({}, 0, 0, 10, 3).empty());
}

}  // namespace
}  // namespace opds::ui
