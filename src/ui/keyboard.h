#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/layout.h"

namespace opds::ui {

// What a key does; the search prompt applies it to its Field.
enum class KeyAction : int {
  KeyNone = 0,       // no key (only when nothing was hit)
  KeyChar = 1,       // insert the key's Char
  KeyBackspace = 2,  // remove the last character
  KeyClear = 3,      // empty the field
  KeySpace = 4,      // insert a blank
  KeyLayer = 5,      // switch to the next layer
  KeySearch = 6,     // finish and search
  KeyCancel = 7,     // leave without searching
};

// A placed key. Labels of the special keys ("Cancel", "Del", "Space",
// "Clear", "Search") are identifiers: the prompt shows localised texts.
struct Key {
  ui::Rect Rect;
  std::string Label;
  KeyAction Action = KeyAction::KeyNone;
  char32_t Char = 0;  // the code point inserted, 0 for keys that insert none

  bool operator==(const Key&) const = default;
};

void PrintTo(const Key& k, std::ostream* os);

// The on-screen keyboard: pure geometry and data, drawing nothing. It spans
// the panel's width from `top` down to the panel's bottom in five rows, and
// has three layers of 42 keys: lower case, upper case, digits and symbols.
// Key places are recomputed from the layer and the area on every call.
class Keyboard {
 public:
  Keyboard(int screenW, int screenH, int top) : screenW_(screenW), screenH_(screenH), top_(top) {}

  // {0, top, screenW, max(screenH - top, 0)}.
  ui::Rect Rect() const;
  int layer() const { return layer_; }
  // Lower case, upper case, digits and symbols, then lower case again.
  void NextLayer() { layer_ = (layer_ + 1) % 3; }
  // The current layer's keys, row by row from the top, left to right: the
  // rows and keys tile the area without gaps.
  std::vector<Key> Keys() const;
  // The key under (x, y), or nullopt outside the keyboard's area.
  std::optional<Key> Hit(int x, int y) const;

 private:
  int screenW_;
  int screenH_;  // the keyboard's bottom edge
  int top_;      // the keyboard's top edge
  int layer_ = 0;
};

// A keyboard on layer 0.
Keyboard NewKeyboard(int screenW, int screenH, int top);

// Building blocks of Keys(), exposed for tests.

// A key before it is placed.
struct KeyDef {
  std::string label;
  KeyAction action = KeyAction::KeyNone;
  char32_t ch = 0;  // the code point a KeyChar key inserts

  bool operator==(const KeyDef&) const = default;
};

// A KeyChar key labelled with its own character; one per code point of s.
KeyDef charKey(char32_t r);
std::vector<KeyDef> charKeys(std::string_view s);
// Cancel, one key per character of chars, Del.
std::vector<KeyDef> row4Defs(std::string_view chars);
// The four upper rows of a layer (0, 1 or 2; others as 0).
std::vector<std::vector<KeyDef>> rowDefs(int layer);
// The label of the toggle that selects `next`: "abc", "ABC" or "123".
std::string layerToggleLabel(int next);
// The bottom row of a layer: toggle, ".", Space, Clear, Search.
std::vector<KeyDef> row5Defs(int layer);
// The bottom row's relative widths.
inline constexpr double kBottomRowRatios[] = {1.5, 1.0, 3.0, 1.5, 2.0};

// Splits total by ratios: each part but the last is total * ratio / sum,
// truncated; the last takes what is left, so the parts always add up.
std::vector<int> tileRatios(int total, const std::vector<double>& ratios);
// Places the wanted keys side by side from x in equal parts of width (tileSpan).
std::vector<Key> layoutRow(const std::vector<KeyDef>& keys_wanted, int x, int y, int width,
                           int height);
// Places the wanted keys side by side from x 0 with widths by ratios (tileRatios).
std::vector<Key> layoutRatioRow(const std::vector<KeyDef>& keys_wanted, int y, int width,
                                int height, const std::vector<double>& ratios);

}  // namespace opds::ui
