#pragma once

#include <array>
#include <cstdint>
#include <optional>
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
// ASCII case mapping; every other byte stays as it is (protocol words:
// schemes, host names, header names, format names).
constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
constexpr char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);

// A decimal integer: an optional '+' or '-', then one or more ASCII digits,
// and nothing else; nullopt when malformed or outside 64 bits.
std::optional<int64_t> ParseInt64(std::string_view s);

// A membership table of bytes, for PercentEncode.
using ByteSet = std::array<bool, 256>;
// The ASCII letters and digits and the bytes of `extra`.
constexpr ByteSet AlnumAnd(std::string_view extra) {
  ByteSet set{};
  for (int c = 0; c < 256; ++c) {
    set[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  for (char c : extra) set[static_cast<unsigned char>(c)] = true;
  return set;
}
// The unreserved characters of RFC 3986: what a query value keeps as is.
inline constexpr ByteSet kUnreservedBytes = AlnumAnd("-._~");
// Every printable ASCII byte but the blank (0x21 to 0x7E).
inline constexpr ByteSet kVisibleAsciiBytes = [] {
  ByteSet set{};
  for (int c = 0x21; c < 0x7F; ++c) set[c] = true;
  return set;
}();
// Appends s with every byte outside `literal` written as "%XX" in upper-case
// hexadecimal.
void AppendPercentEncoded(std::string& out, std::string_view s, const ByteSet& literal);
std::string PercentEncode(std::string_view s, const ByteSet& literal);
// `s` cut at every occurrence of `sep`.
std::vector<std::string_view> Split(std::string_view s, char sep);

// The longest start of `s` holding at most n characters (code points; a
// byte that is not valid UTF-8 counts as one), never ending inside one.
std::string_view CutRunes(std::string_view s, size_t n);
// `s` with its control characters (C0, DEL, C1, U+2028, U+2029) shown as
// "?", so that a catalog's text cannot start a forged line of output;
// invalid UTF-8 becomes U+FFFD.
std::string ShownText(std::string_view s);

}  // namespace opds
