/*
 * Measures a cover file's header and scales it to fit a box while keeping its aspect ratio; an
 * unmeasurable file gets the assumed ratio at the full box height.
 */
#include "browser/fit.h"

#include <algorithm>

#include "covers/covers.h"

namespace opds::browser {

Result<std::pair<int, int>> decodeCoverSize(const std::string& path) {
  auto size = covers::ReadImageSize(path);
  if (!size) return Unexpected(size.error());
  return std::pair{size->width, size->height};
}

// 600x900 into 300x300: scale min(0.5, 0.333) gives 200x300; the min with the box absorbs
// rounding.
std::pair<int, int> fitBox(int picW, int picH, int w, int h) {
  if (picW < 1 || picH < 1 || w < 1 || h < 1) return {0, 0};
  const double scale = std::min(static_cast<double>(w) / picW, static_cast<double>(h) / picH);
  return {std::min(w, static_cast<int>(picW * scale)), std::min(h, static_cast<int>(picH * scale))};
}

std::pair<int, int> fitCoverToBox(const std::string& path, int w, int h) {
  auto size = decodeCoverSize(path);
  // h 400 gives 280 wide, or w when w is smaller.
  if (!size) return {std::max(0, std::min(w, static_cast<int>(kAssumedCoverRatio * h))), h};
  return fitBox(size->first, size->second, w, h);
}

}  // namespace opds::browser
