#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace opds::ui {

// The font every text is drawn with: one TrueType file, no bold or italic.
struct Font {
  std::string Regular;
};

// The Kindle's system fonts, in the order they are tried.
std::vector<std::string> DefaultFontCandidates();

// The first candidate that exists (following links) and is not a folder.
// Whether it can be read plays no part. Fails with
// "no usable font among N candidates".
[[nodiscard]] Result<std::string> ResolveFont(const std::vector<std::string>& candidates);

}  // namespace opds::ui
