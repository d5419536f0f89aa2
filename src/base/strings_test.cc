/*
 * Table-driven gtest cases pin the string helpers' edge behaviour: Unicode trimming that leaves
 * broken sequences alone, the partial case mapping, splitting with empty pieces, character-count
 * cuts, control display, ASCII-only case, strict signed parsing and percent-encoding with
 * different literal sets. Each table loop adds SCOPED_TRACE so that a failure names its case.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include <optional>

namespace opds {
namespace {

TEST(Strings, TrimSpaceIsUnicodeAware) {
  // Owned strings, so each case holds the bytes that TrimSpace's returned view points into.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  a b \t\r\n", "a b"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},      // NBSP and ideographic space
      {"\xef\xbb\xbfx", "\xef\xbb\xbfx"},  // a byte-order mark is not white space
      {"x\xc3", "x\xc3"},                  // a cut sequence stays
      {"\xe2\x80\x83", ""},                // em space alone
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // The result is a view into c.in, which lives for the whole iteration; EXPECT_EQ compares by
    // content.
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

TEST(Strings, LowerSplitAndFold) {
  // Covers Latin-1, the separate Đ and Ư mappings and the Latin Extended Additional range in one
  // string.
  EXPECT_EQ(ToLower("LANG VI Éa ĐƯỜNG"), "lang vi éa đường");
  EXPECT_TRUE(EqualFold("ETag", "etag"));
  EXPECT_FALSE(EqualFold("ETag", "etags"));
  // Two trailing separators give two empty pieces, hence four parts rather than two.
  auto parts = Split("a|b||", '|');
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[1], "b");
  EXPECT_EQ(parts[3], "");
}

// Cuts never split a character, whatever bytes the text holds.
TEST(Strings, CutRunesCountsCharactersAndNeverSplitsOne) {
  struct Case {
    const char* name;
    std::string in;
    size_t n;
    std::string want;
  } cases[] = {
      {"shorter than the bound", "abc", 5, "abc"},
      {"exactly the bound", "abc", 3, "abc"},
      {"ASCII cut", "abcdef", 2, "ab"},
      {"two-byte characters", "\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9"},
      {"four-byte character kept whole",
       "a\xf0\x9f\x93\x9a"
       "b",
       2, "a\xf0\x9f\x93\x9a"},
      {"a stray byte counts as one",
       "\xff\xfe"
       "abc",
       3,
       "\xff\xfe"
       "a"},
      {"a truncated sequence at the end", "ab\xe2\x9c", 3, "ab\xe2"},
      {"zero", "abc", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stray and truncated cases check that bad bytes count as one character each.
    EXPECT_EQ(CutRunes(c.in, c.n), c.want);
  }
}

// A line feed or another control from a catalog cannot start a line.
TEST(Strings, ShownTextShowsControlsAsQuestionMarks) {
  // Each control, whether one byte or several, becomes exactly one '?'.
  EXPECT_EQ(ShownText("a\nb\rc\td\x7f"
                      "e\xc2\x85"
                      "f\xe2\x80\xa8g"),
            "a?b?c?d?e?f?g");
  EXPECT_EQ(ShownText("Caf\xc3\xa9 \xe2\x9c\x93"), "Caf\xc3\xa9 \xe2\x9c\x93");
  // A lone invalid byte is replaced rather than copied or dropped.
  EXPECT_EQ(ShownText("\xff"), "\xef\xbf\xbd");
}

TEST(Strings, AsciiCaseLeavesOtherBytesAlone) {
  EXPECT_EQ(AsciiLower("HTTP://Ex.ORG/ÉÀ"), "http://ex.org/ÉÀ");
  EXPECT_EQ(AsciiUpper("epub fb2.zip é"), "EPUB FB2.ZIP é");
  EXPECT_EQ(AsciiLower('@'), '@');  // the byte before 'A'
  EXPECT_EQ(AsciiLower('['), '[');  // and after 'Z'
  EXPECT_EQ(AsciiUpper('`'), '`');
  EXPECT_EQ(AsciiUpper('{'), '{');
  EXPECT_TRUE(EqualFold("Content-TYPE", "content-type"));
  EXPECT_FALSE(EqualFold("\xc3\x89", "\xc3\xa9"));  // É and é: not ASCII
}

TEST(Strings, ParseInt64TakesOneSignAndDigitsOnly) {
  struct Case {
    std::string in;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"+7", 7},
      {"-7", -7},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"-+5", std::nullopt},
      {"++5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5x", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Optional equality checks both presence and value, so an unexpected nullopt fails as well.
    EXPECT_EQ(ParseInt64(c.in), c.want);
  }
}

TEST(Strings, PercentEncodeKeepsOnlyTheLiteralBytes) {
  struct Case {
    const char* name;
    std::string in;
    ByteSet literal;
    std::string want;
  } cases[] = {
      {"query value", "jane austen/é&x=~", kUnreservedBytes, "jane%20austen%2F%C3%A9%26x%3D~"},
      {"visible ASCII", "a b\t\x7f\xff/?#%", kVisibleAsciiBytes, "a%20b%09%7F%FF/?#%"},
      {"empty", "", kUnreservedBytes, ""},
      {"own set", "a:b@c", AlnumAnd(":"), "a:b%40c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case escapes the two bytes of é separately, as %C3%A9, while '~' stays literal.
    EXPECT_EQ(PercentEncode(c.in, c.literal), c.want);
  }
  std::string out = "x?q=";
  // Appending leaves the existing prefix, including its '?' and '=', untouched.
  AppendPercentEncoded(out, "1 2", kUnreservedBytes);
  EXPECT_EQ(out, "x?q=1%202");
}

}  // namespace
}  // namespace opds
