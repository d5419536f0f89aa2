#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace opds::ui {

// The panel size in pixels and the character grid of the tool's built-in
// fixed-size font at a given scale.
struct Geometry {
  int WidthPx = 0;
  int HeightPx = 0;
  int CellW = 0;  // 8 x scale
  int CellH = 0;  // same as CellW
  int Cols = 0;   // WidthPx / CellW
  int Rows = 0;   // HeightPx / CellH

  bool operator==(const Geometry&) const = default;
  std::vector<std::pair<std::string, std::string>> FmtFields() const;
};

// The framebuffer's sysfs list of video modes.
inline constexpr const char* kModesPath = "/sys/class/graphics/fb0/modes";
// The panel size assumed when the modes file tells nothing.
inline constexpr int kDefaultWidthPx = 1236;
inline constexpr int kDefaultHeightPx = 1648;

// The geometry from the first usable mode in `modesPath`, or 1236 x 1648
// when the file cannot be read or names no usable mode. A scale below 1
// counts as 4. Never fails.
Geometry DetectGeometry(const std::string& modesPath = kModesPath, int scale = 4);

// A "WIDTHxHEIGHT" mode size.
struct ModeSize {
  int width = 0;
  int height = 0;
  bool operator==(const ModeSize&) const = default;
};

// The size of the first line of `text` whose first "(\d+)x(\d+)" match gives
// two positive numbers (for example "U:1236x1648p-0"); nullopt when none does.
std::optional<ModeSize> parseModes(std::string_view text);

}  // namespace opds::ui
