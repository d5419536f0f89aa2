#pragma once

#include <string>
#include <utility>

#include "base/error.h"

// Fitting cover pictures into boxes. Pure functions (decodeCoverSize reads
// the file's header); any thread.
namespace opds::browser {

// The width-to-height ratio assumed for a cover that cannot be measured.
inline constexpr double kAssumedCoverRatio = 0.7;

// The picture's width and height from its JPEG or PNG header.
[[nodiscard]] Result<std::pair<int, int>> decodeCoverSize(const std::string& path);

// The size a picture of picW x picH takes when scaled (up or down) to touch
// a w x h box; (0, 0) when any side is below 1.
std::pair<int, int> fitBox(int picW, int picH, int w, int h);

// The size the cover file takes in a w x h box: fitBox of its measured
// size, or (min(w, 0.7 h), h) when it cannot be measured.
std::pair<int, int> fitCoverToBox(const std::string& path, int w, int h);

}  // namespace opds::browser
