#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace opds {

// True for Unicode white space (the ASCII blanks, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsSpaceRune(char32_t cp);
// `s` without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
// Lower case for ASCII and the common cased letters of Latin, Greek and
// Cyrillic; other bytes are kept as they are.
std::string ToLower(std::string_view s);
// ASCII-only case-insensitive equality (header names, media types).
bool EqualFold(std::string_view a, std::string_view b);
// `s` cut at every occurrence of `sep`.
std::vector<std::string_view> Split(std::string_view s, char sep);

}  // namespace opds
