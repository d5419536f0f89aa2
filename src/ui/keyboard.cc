/*
 * Builds the on-screen keyboard from three character layers. Rows 1 to 4 come from character
 * tables, with Cancel and Del around row 4, and share the width equally through tileSpan. Row 5
 * holds the layer toggle, period, Space, Clear and Search, sized by kBottomRowRatios. Keyboard
 * recomputes every key from its screen size, top edge and layer on each Keys call, and Hit
 * searches that list.
 */
#include "ui/keyboard.h"

#include <algorithm>
#include <iterator>
#include <ostream>

#include "base/format.h"

namespace opds::ui {

namespace {

// kLayers sizes the character table and wraps the toggle; kKeyRows is how many ways the height is
// split.
constexpr int kLayers = 3;
constexpr int kKeyRows = 5;

// Rows 1 to 3 and the characters of row 4, per layer.
struct LayerChars {
  std::string_view row1, row2, row3, row4;
};

// Row 3 is the same punctuation in the two letter layers. Row 4's characters sit between Cancel
// and Del.
constexpr LayerChars kLayerChars[kLayers] = {
    {"qwertyuiop", "asdfghjkl", "',.-:;?!/", "zxcvbnm"},
    {"QWERTYUIOP", "ASDFGHJKL", "',.-:;?!/", "ZXCVBNM"},
    {"1234567890", "@#$%^&*()", "~`+=[]{}|", "<>_\\\"':"},
};

// An out-of-range layer falls back to 0.
int validLayer(int layer) { return layer >= 0 && layer < kLayers ? layer : 0; }

}  // namespace

void PrintTo(const Key& k, std::ostream* os) {
  *os << "{Rect:";
  PrintTo(k.Rect, os);
  *os << " Label:" << Quote(k.Label) << " Action:" << static_cast<int>(k.Action)
      << " Char:" << static_cast<uint32_t>(k.Char) << "}";
}

// The label is the UTF-8 form of the code point it types.
KeyDef charKey(char32_t r) {
  std::string label;
  AppendRune(label, r);
  return KeyDef{std::move(label), KeyAction::KeyChar, r};
}

std::vector<KeyDef> charKeys(std::string_view s) {
  std::vector<KeyDef> keys;
  // DecodeRune moves pos past each code point, so a multi-byte character becomes one key.
  for (size_t pos = 0; pos < s.size();) keys.push_back(charKey(DecodeRune(s, &pos)));
  return keys;
}

std::vector<KeyDef> row4Defs(std::string_view chars) {
  std::vector<KeyDef> keys;
  // Cancel opens row 4 and Del closes it.
  keys.push_back(KeyDef{"Cancel", KeyAction::KeyCancel, 0});
  std::vector<KeyDef> middle = charKeys(chars);
  keys.insert(keys.end(), std::make_move_iterator(middle.begin()),
              std::make_move_iterator(middle.end()));
  keys.push_back(KeyDef{"Del", KeyAction::KeyBackspace, 0});
  return keys;
}

std::vector<std::vector<KeyDef>> rowDefs(int layer) {
  const LayerChars& c = kLayerChars[validLayer(layer)];
  return {charKeys(c.row1), charKeys(c.row2), charKeys(c.row3), row4Defs(c.row4)};
}

// The label names the layer the toggle switches to.
std::string layerToggleLabel(int next) {
  switch (validLayer(next)) {
    case 1:
      return "ABC";
    case 2:
      return "123";
    default:
      return "abc";
  }
}

// (layer + 1) % 3 means the toggle reads "ABC" in layer 0, "123" in layer 1 and "abc" in layer 2.
std::vector<KeyDef> row5Defs(int layer) {
  return {
      KeyDef{layerToggleLabel((validLayer(layer) + 1) % kLayers), KeyAction::KeyLayer, 0},
      KeyDef{".", KeyAction::KeyChar, U'.'},
      KeyDef{"Space", KeyAction::KeySpace, U' '},
      KeyDef{"Clear", KeyAction::KeyClear, 0},
      KeyDef{"Search", KeyAction::KeySearch, 0},
  };
}

// Each part but the last is truncated, and the last takes what remains, so the parts add up to
// total. For example, 100 with ratios {1, 1, 1} gives 33, 33, 34. No ratios give no parts; a sum
// that is not positive gives zeros and then the whole total.
std::vector<int> tileRatios(int total, const std::vector<double>& ratios) {
  std::vector<int> parts;
  if (ratios.empty()) return parts;
  double sum = 0;
  for (double r : ratios) sum += r;
  int used = 0;
  for (size_t k = 0; k + 1 < ratios.size(); ++k) {
    // Multiply first, then divide: 1236 * 1.5 / 9 is exactly 206.
    const int w = sum > 0 ? static_cast<int>(total * ratios[k] / sum) : 0;
    parts.push_back(w);
    used += w;
  }
  parts.push_back(total - used);
  return parts;
}

// The keys sit side by side from x, each as wide as its tileSpan share.
std::vector<Key> layoutRow(const std::vector<KeyDef>& keys_wanted, int x, int y, int width,
                           int height) {
  const std::vector<int> widths = tileSpan(width, static_cast<int>(keys_wanted.size()));
  std::vector<Key> keys;
  keys.reserve(keys_wanted.size());
  for (size_t k = 0; k < keys_wanted.size(); ++k) {
    keys.push_back(Key{ui::Rect{x, y, widths[k], height}, keys_wanted[k].label,
                       keys_wanted[k].action, keys_wanted[k].ch});
    x += widths[k];
  }
  return keys;
}

std::vector<Key> layoutRatioRow(const std::vector<KeyDef>& keys_wanted, int y, int width,
                                int height, const std::vector<double>& ratios) {
  const std::vector<int> widths = tileRatios(width, ratios);
  std::vector<Key> keys;
  // Keys beyond the number of widths, or widths beyond the number of keys, are dropped.
  const size_t n = std::min(keys_wanted.size(), widths.size());
  keys.reserve(n);
  int x = 0;
  for (size_t k = 0; k < n; ++k) {
    keys.push_back(Key{ui::Rect{x, y, widths[k], height}, keys_wanted[k].label,
                       keys_wanted[k].action, keys_wanted[k].ch});
    x += widths[k];
  }
  return keys;
}

ui::Rect Keyboard::Rect() const {
  // The height is clamped at 0 when top lies below the screen's bottom.
  return ui::Rect{0, top_, screenW_, std::max(screenH_ - top_, 0)};
}

std::vector<Key> Keyboard::Keys() const {
  const ui::Rect area = Rect();
  // rowDefs gives four rows, so after the loop row is 4 and heights[4] goes to the bottom row.
  const std::vector<int> heights = tileSpan(area.H, kKeyRows);
  std::vector<Key> keys;
  int y = area.Y;
  int row = 0;
  for (const std::vector<KeyDef>& keys_wanted : rowDefs(layer_)) {
    std::vector<Key> placed = layoutRow(keys_wanted, area.X, y, area.W, heights[row]);
    keys.insert(keys.end(), std::make_move_iterator(placed.begin()),
                std::make_move_iterator(placed.end()));
    y += heights[row++];
  }
  // The bottom row's widths follow the ratio array, so it has as many keys as the array has
  // entries.
  const std::vector<double> ratios(std::begin(kBottomRowRatios), std::end(kBottomRowRatios));
  std::vector<Key> bottom = layoutRatioRow(row5Defs(layer_), y, area.W, heights[row], ratios);
  keys.insert(keys.end(), std::make_move_iterator(bottom.begin()),
              std::make_move_iterator(bottom.end()));
  return keys;
}

std::optional<Key> Keyboard::Hit(int x, int y) const {
  const ui::Rect area = Rect();
  // Points outside the keyboard are rejected before any keys are built.
  if (!rectContains(area, x, y)) return std::nullopt;
  // The vector from Keys() lives for the whole loop, so the matching key can be moved out of it.
  for (Key& k : Keys()) {
    if (rectContains(k.Rect, x, y)) return std::move(k);
  }
  return std::nullopt;
}

// The keyboard starts in whatever layer its constructor sets.
Keyboard NewKeyboard(int screenW, int screenH, int top) { return Keyboard(screenW, screenH, top); }

}  // namespace opds::ui
