/*
 * Table tests for the printf-style Sprintf verbs, FormatDuration and the UTF-8 rune helpers; each
 * case pairs the formatted result with the exact text expected, and SCOPED_TRACE names the failing
 * case.
 */
#include "base/format.h"

#include <gtest/gtest.h>

namespace opds {
namespace {

// A record type whose FmtFields gives the field names and values that %v prints as {0 1538} and
// %+v as {X:0 Y:1538}.
struct Box {
  int x, y;
  std::vector<std::pair<std::string, std::string>> FmtFields() const {
    return {{"X", std::to_string(x)}, {"Y", std::to_string(y)}};
  }
};

TEST(Format, VerbsAsTheTextsUseThem) {
  // Printed by %v as its elements separated by spaces inside brackets.
  std::vector<std::string> list = {"-c", "-b"};
  struct Case {
    const char* name;
    std::string got, want;
  } cases[] = {
      {"string and int", Sprintf("line %d: %s", 3, "empty name"), "line 3: empty name"},
      {"quote", Sprintf("not %q", "fr"), "not \"fr\""},
      {"quote escapes", Sprintf("%q", std::string("a\"b\\c\n\t\x01\x7f")),
       "\"a\\\"b\\\\c\\n\\t\\x01\\x7f\""},
      {"quote keeps printable unicode", Sprintf("%q", "Tiếng Việt…"), "\"Tiếng Việt…\""},
      {"quote invalid utf8", Sprintf("%q", std::string("a\xff")), "\"a\\xff\""},
      {"quote nbsp and bom", Sprintf("%q", "\xc2\xa0\xef\xbb\xbf"), "\"\\u00a0\\ufeff\""},
      {"list", Sprintf("run %s %v", "/bin/fbink", list), "run /bin/fbink [-c -b]"},
      {"empty list", Sprintf("%v", std::vector<std::string>{}), "[]"},
      {"record", Sprintf("%v %+v", Box{0, 1538}, Box{0, 1538}), "{0 1538} {X:0 Y:1538}"},
      {"percent hex", Sprintf("%%%02X", 0xC3), "%C3"},
      {"one decimal, ties to even", Sprintf("%.1f %.1f %.1f", 0.25, 0.35, 2.0), "0.2 0.3 2.0"},
      {"width", Sprintf("[%5d][%-3s]", 42, "a"), "[   42][a  ]"},
      {"negative", Sprintf("%d", -7), "-7"},
      {"int64", Sprintf("%d", int64_t{1} << 40), "1099511627776"},
      {"error as v and s", Sprintf("%v/%s", Error("boom"), Error("bang")), "boom/bang"},
      {"duration", Sprintf("%s", std::chrono::seconds(45)), "45s"},
      {"missing arg", Sprintf("%d"), "%!d(MISSING)"},
      {"wrong verb", Sprintf("%d", "x"), "%!d(x)"},
  };
  for (const auto& c : cases) {
    // All cases share one EXPECT_EQ, so this label is what tells a failing case apart.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(Format, Durations) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {milliseconds(500), "500ms"},
      {milliseconds(1500), "1.5s"},
      {seconds(45), "45s"},
      {seconds(90), "1m30s"},
      {minutes(10), "10m0s"},
      {hours(2) + seconds(1), "2h0m1s"},
      {microseconds(3), "3µs"},
      {nanoseconds(12), "12ns"},
  };
  // The cases show the shape: below a second a single unit (ms, µs, ns), fractional seconds with a
  // point, and from minutes up every smaller unit down to seconds, zeros included.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(Format, RunesDecodeAndReplaceInvalidBytes) {
  // Mixes characters of one to four bytes with a stray byte and, at the end, a lead byte with no
  // continuation; as the want list shows, each bad spot yields one U+FFFD.
  std::string s = "a\xc3\xa9\xe2\x80\xa6\xff\xf0\x9f\x98\x80\xc3";
  std::vector<char32_t> got;
  // DecodeRune moves i past what it consumed, so the loop has no increment of its own.
  for (size_t i = 0; i < s.size();) got.push_back(DecodeRune(s, &i));
  std::vector<char32_t> want = {'a', 0xE9, 0x2026, 0xFFFD, 0x1F600, 0xFFFD};
  EXPECT_EQ(got, want);
  std::string back;
  for (char32_t cp : want) AppendRune(back, cp);
  // Re-encoding writes each U+FFFD as three bytes, so the invalid input bytes are not restored.
  EXPECT_EQ(back, "a\xc3\xa9\xe2\x80\xa6\xef\xbf\xbd\xf0\x9f\x98\x80\xef\xbf\xbd");
}

}  // namespace
}  // namespace opds
