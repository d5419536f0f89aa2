#include "ui/geometry.h"

#include <charconv>
#include <cstdio>
#include <memory>
#include <regex>

namespace opds::ui {
namespace {

const std::regex& modePattern() {
  static const std::regex pattern(R"((\d+)x(\d+))");
  return pattern;
}

// A digit run as a number; false when it does not fit an int.
bool toInt(const std::string& digits, int* out) {
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, *out);
  return ec == std::errc() && ptr == end;
}

// The whole file; sysfs files report no size, so read until the end.
std::optional<std::string> readAll(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return std::nullopt;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) text.append(buf, n);
  if (std::ferror(f.get())) return std::nullopt;
  return text;
}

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
    std::string line(text.substr(start, end - start));
    std::smatch m;
    ModeSize size;
    if (std::regex_search(line, m, modePattern()) && toInt(m[1].str(), &size.width) &&
        toInt(m[2].str(), &size.height) && size.width > 0 && size.height > 0) {
      return size;
    }
    start = end + 1;
  }
  return std::nullopt;
}

Geometry DetectGeometry(const std::string& modes_path, int scale) {
  if (scale < 1) scale = 4;
  Geometry g{kDefaultWidthPx, kDefaultHeightPx};
  if (auto text = readAll(modes_path)) {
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
