#include "ui/geometry.h"

#include <limits>

#include "base/files.h"
#include "base/strings.h"

namespace opds::ui {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The two digit runs of the first match of "(\d+)x(\d+)" in `line`, as the
// leftmost-first search would find them: the first digit run followed by
// 'x' and a digit, each run taken whole.
std::optional<std::pair<std::string_view, std::string_view>> findMode(std::string_view line) {
  size_t i = 0;
  while (i < line.size()) {
    if (!isDigit(line[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < line.size() && isDigit(line[end])) ++end;
    if (end + 1 < line.size() && line[end] == 'x' && isDigit(line[end + 1])) {
      size_t end2 = end + 1;
      while (end2 < line.size() && isDigit(line[end2])) ++end2;
      return std::pair{line.substr(i, end - i), line.substr(end + 1, end2 - end - 1)};
    }
    i = end;
  }
  return std::nullopt;
}

// A digit run as a number; false when it does not fit an int.
bool toInt(std::string_view digits, int* out) {
  auto n = ParseInt64(digits);
  if (!n || *n > std::numeric_limits<int>::max()) return false;
  *out = static_cast<int>(*n);
  return true;
}

// The modes file lists a few lines; anything bigger is not it.
constexpr size_t kMaxModesFile = 64 << 10;

}  // namespace

std::vector<std::pair<std::string, std::string>> Geometry::FmtFields() const {
  return {{"WidthPx", std::to_string(WidthPx)}, {"HeightPx", std::to_string(HeightPx)},
          {"CellW", std::to_string(CellW)},     {"CellH", std::to_string(CellH)},
          {"Cols", std::to_string(Cols)},       {"Rows", std::to_string(Rows)}};
}

std::optional<ModeSize> parseModes(std::string_view text) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    ModeSize size;
    if (auto m = findMode(text.substr(start, end - start)); m && toInt(m->first, &size.width) &&
                                                            toInt(m->second, &size.height) &&
                                                            size.width > 0 && size.height > 0) {
      return size;
    }
    start = end + 1;
  }
  return std::nullopt;
}

Geometry DetectGeometry(const std::string& modesPath, int scale) {
  if (scale < 1) scale = 4;
  Geometry g{kDefaultWidthPx, kDefaultHeightPx};
  if (auto text = ReadFile(modesPath, kMaxModesFile)) {
    if (auto size = parseModes(*text)) {
      g.WidthPx = size->width;
      g.HeightPx = size->height;
    }
  }
  g.CellW = g.CellH = 8 * scale;
  g.Cols = g.WidthPx / g.CellW;
  g.Rows = g.HeightPx / g.CellH;
  return g;
}

}  // namespace opds::ui
