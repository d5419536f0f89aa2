/*
 * Checks the two UI text tables, English and Vietnamese, and the helpers that build messages from
 * them. A table of member pointers names every field of uiText once, and compile-time size checks
 * tie that table to the struct. This lets the per-field tests cover each text in both languages:
 * filled, valid UTF-8, single typographic marks, trailing spaces on prefixes and matching format
 * verbs. Further tests pin which table each language code selects, the exact output of the
 * formatting helpers for both tables, and the rounding and decimal separator of formatMB.
 */
#include "browser/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"

namespace opds::browser {
namespace {

// The build fails when a field is added to or removed from uiText, so kFields below must change
// with it.
static_assert(sizeof(uiText) == 33 * sizeof(std::string_view), "uiText holds 33 texts");

// One row per uiText field. The name is shown by SCOPED_TRACE and drives the Prefix and Fmt rules,
// and the member pointer reads that field from either table.
struct Field {
  const char* name;
  std::string_view uiText::*member;
};

// Every field of uiText, once.
constexpr Field kFields[] = {
    {"FooterBack", &uiText::FooterBack},
    {"FooterPrev", &uiText::FooterPrev},
    {"FooterNext", &uiText::FooterNext},
    {"Close", &uiText::Close},
    {"Search", &uiText::Search},
    {"SearchCancel", &uiText::SearchCancel},
    {"SearchClear", &uiText::SearchClear},
    {"SearchBackspace", &uiText::SearchBackspace},
    {"SearchSpace", &uiText::SearchSpace},
    {"SearchNoResults", &uiText::SearchNoResults},
    {"SearchResultsHeaderFmt", &uiText::SearchResultsHeaderFmt},
    {"LoadingMore", &uiText::LoadingMore},
    {"LoadingFmt", &uiText::LoadingFmt},
    {"LoadingCovers", &uiText::LoadingCovers},
    {"EndOfFeed", &uiText::EndOfFeed},
    {"IdleQuitMessage", &uiText::IdleQuitMessage},
    {"EpubOnlyMessage", &uiText::EpubOnlyMessage},
    {"StartingDownload", &uiText::StartingDownload},
    {"DownloadFailed", &uiText::DownloadFailed},
    {"Downloaded", &uiText::Downloaded},
    {"DownloadedReindexFailed", &uiText::DownloadedReindexFailed},
    {"OnKindlePrefix", &uiText::OnKindlePrefix},
    {"DownloadPrefix", &uiText::DownloadPrefix},
    {"DownloadingPercentFmt", &uiText::DownloadingPercentFmt},
    {"DownloadingReceivedFmt", &uiText::DownloadingReceivedFmt},
    {"DecimalSep", &uiText::DecimalSep},
    {"ErrorPrefix", &uiText::ErrorPrefix},
    {"LoginHint", &uiText::LoginHint},
    {"ScreenshotSavedPrefix", &uiText::ScreenshotSavedPrefix},
    {"SetupNoSources", &uiText::SetupNoSources},
    {"SetupEditFile", &uiText::SetupEditFile},
    {"SetupLineFormat", &uiText::SetupLineFormat},
    {"SetupQuitHint", &uiText::SetupQuitHint},
};
// Together with the size check above and the pairwise duplicate check in the first test, this
// proves that 33 distinct members fill 33 slots, so no field can be left out.
static_assert(std::size(kFields) == sizeof(uiText) / sizeof(std::string_view),
              "kFields names every field of uiText");

// The formatting verbs of a text in order, flags and width included
// ("%d", "%%", "%-5s"), as the formatter reads them.
std::vector<std::string> verbs(std::string_view text) {
  std::vector<std::string> out;
  // Flags, width and precision after each '%' are skipped, and the next character is taken as the
  // verb. For "%-5s" the scan from index 1 passes '-' and '5' and stops at 's', giving "%-5s". For
  // "%%" the second '%' is that character, and i jumps past it, so it never starts a verb of its
  // own.
  for (size_t i = text.find('%'); i != std::string_view::npos; i = text.find('%', i)) {
    size_t end = text.find_first_not_of("-+ 0123456789.", i + 1);
    // When a '%' has only flag or digit characters after it, or nothing at all, as in a trailing
    // "100%", the verb runs to the last character and the loop ends.
    if (end == std::string_view::npos) end = text.size() - 1;
    out.emplace_back(text.substr(i, end + 1 - i));
    i = end + 1;
  }
  return out;
}

// DecodeRune moves i past each rune, so the loop has no step of its own. U+FFFD is refused as
// well, so a replacement character already in the text fails just like bytes that do not decode.
bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    bool valid = true;
    char32_t cp = DecodeRune(s, &i, &valid);
    if (!valid || cp == 0xFFFD) return false;
  }
  return true;
}

// Member pointers are compared pairwise, so a field listed twice in place of another fails here
// even though the count still matches.
TEST(Strings, EveryFieldIsFilledInBothLanguages) {
  for (size_t i = 0; i < std::size(kFields); ++i) {
    for (size_t j = i + 1; j < std::size(kFields); ++j) {
      EXPECT_FALSE(kFields[i].member == kFields[j].member) << kFields[i].name << " twice";
    }
  }
  for (const Field& f : kFields) {
    SCOPED_TRACE(f.name);
    for (const uiText* t : {&kEnglishText, &kVietnameseText}) {
      std::string_view text = t->*f.member;
      EXPECT_FALSE(text.empty());
      EXPECT_TRUE(validUtf8(text));
      // Typographic marks are single characters: "…", "—".
      EXPECT_EQ(text.find("..."), std::string_view::npos) << text;
      EXPECT_EQ(text.find(" - "), std::string_view::npos) << text;
    }
    // A prefix is followed by what it introduces.
    if (std::string_view(f.name).ends_with("Prefix")) {
      // Every field whose name ends in "Prefix" must end in a space in both tables, so what
      // follows is separated from it; "Download " + "EPUB" in the formatting tests shows the
      // effect.
      EXPECT_TRUE((kEnglishText.*f.member).ends_with(' '));
      EXPECT_TRUE((kVietnameseText.*f.member).ends_with(' '));
    }
  }
  // A code gives one of the two.
  EXPECT_EQ(&languageText("vi"), &kVietnameseText);
  EXPECT_EQ(&languageText("en"), &kEnglishText);
}

TEST(Strings, EachFormattingTextHasTheSameVerbsInBothLanguages) {
  int formatting = 0;
  for (const Field& f : kFields) {
    SCOPED_TRACE(f.name);
    // The verbs are compared as whole ordered lists, flags and width included. A "%d" in one
    // language against a "%s" in the other fails, and so does the same pair of verbs in swapped
    // order.
    std::vector<std::string> en = verbs(kEnglishText.*f.member);
    EXPECT_EQ(verbs(kVietnameseText.*f.member), en);
    // Only the texts named for it are format strings; a '%' elsewhere would
    // be printed as it is.
    bool is_format = std::string_view(f.name).ends_with("Fmt");
    // A verb in a text not named ...Fmt fails, and so does a ...Fmt text without a verb. The count
    // of 4 is SearchResultsHeaderFmt, LoadingFmt, DownloadingPercentFmt and
    // DownloadingReceivedFmt, so a new Fmt field means raising it.
    EXPECT_EQ(!en.empty(), is_format);
    if (is_format) ++formatting;
  }
  EXPECT_EQ(formatting, 4);
}

TEST(Strings, LanguageCodesAreExact) {
  EXPECT_EQ(uiTextFor("en"), &kEnglishText);
  EXPECT_EQ(uiTextFor("vi"), &kVietnameseText);
  struct Case {
    const char* code;
    const uiText* want;
  };
  const Case cases[] = {
      {"vi", &kVietnameseText}, {"en", &kEnglishText},  {"", &kEnglishText},
      {"VI", &kEnglishText},    {"vi ", &kEnglishText}, {"fr", &kEnglishText},
      {"en-US", &kEnglishText}, {"vie", &kEnglishText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // uiTextFor matches exactly: only "en" and "vi" give a table. Upper case, a trailing space, a
    // region suffix and a three-letter code all give null, and languageText turns null into
    // English.
    EXPECT_EQ(uiTextFor(c.code) != nullptr,
              std::string_view(c.code) == "en" || std::string_view(c.code) == "vi");
    EXPECT_EQ(&languageText(c.code), c.want);  // an unknown code gives English
  }
}

TEST(Strings, FormattingFunctions) {
  struct Case {
    const char* name;
    // Captureless lambdas convert to this function pointer, so one row can call a helper with
    // either table.
    std::string (*make)(const uiText& t);
    std::string en, vi;
  };
  // The "keeps percent signs" and "with verbs" rows pass '%' inside the argument and expect it
  // back unchanged, so arguments are inserted as plain text. uiPageOf and uiPageOfMore ignore the
  // table and give the same result for both languages.
  const Case cases[] = {
      {"loading", [](const uiText& t) { return uiLoading(t, "Classics"); }, "Loading Classics…",
       "Đang tải Classics…"},
      {"loading keeps percent signs", [](const uiText& t) { return uiLoading(t, "100% sure"); },
       "Loading 100% sure…", "Đang tải 100% sure…"},
      {"page of", [](const uiText&) { return uiPageOf(1, 1); }, "1/1", "1/1"},
      {"page of more", [](const uiText&) { return uiPageOfMore(3, 7); }, "3/7+", "3/7+"},
      {"download label", [](const uiText& t) { return uiDownloadLabel(t, "epub"); },
       "Download EPUB", "Tải EPUB"},
      {"download label bin", [](const uiText& t) { return uiDownloadLabel(t, "bin"); },
       "Download BIN", "Tải BIN"},
      {"download label mixed", [](const uiText& t) { return uiDownloadLabel(t, "Fb2.zip"); },
       "Download FB2.ZIP", "Tải FB2.ZIP"},
      {"download label empty", [](const uiText& t) { return uiDownloadLabel(t, ""); }, "Download ",
       "Tải "},
      {"percent", [](const uiText& t) { return uiDownloadingPercent(t, 42, "1.2 MB", "3.0 MB"); },
       "Downloading… 42% · 1.2 MB / 3.0 MB", "Đang tải… 42% · 1.2 MB / 3.0 MB"},
      {"received", [](const uiText& t) { return uiDownloadingReceived(t, "0.5 MB"); },
       "Downloading… 0.5 MB received", "Đang tải… đã nhận 0.5 MB"},
      {"screenshot", [](const uiText& t) { return uiScreenshotSaved(t, "shot.png"); },
       "Screenshot saved: shot.png", "Đã lưu ảnh màn hình: shot.png"},
      {"search header", [](const uiText& t) { return uiSearchResultsHeader(t, "jane austen"); },
       "Search: jane austen", "Tìm kiếm: jane austen"},
      {"search header with verbs",
       [](const uiText& t) { return uiSearchResultsHeader(t, "%d %s"); }, "Search: %d %s",
       "Tìm kiếm: %d %s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.make(kEnglishText), c.en);
    EXPECT_EQ(c.make(kVietnameseText), c.vi);
  }
}

TEST(Strings, FormatMB) {
  struct Case {
    int64_t n;
    std::string en, vi;
  };
  // Bytes are shown in MiB (1048576 bytes) with one decimal and the table's decimal separator.
  // Zero, negatives and INT64_MIN all give 0.0. As a worked case, 104805171 / 1048576 = 99.9499…,
  // just under the 99.95 tie, so it shows 99.9. 262144 is exactly 0.25 and goes to the even 0.2,
  // while 262145 goes up to 0.3. 5 GiB stays in MB, as 5120.0.
  const Case cases[] = {
      {0, "0.0 MB", "0,0 MB"},
      {-5, "0.0 MB", "0,0 MB"},
      {INT64_MIN, "0.0 MB", "0,0 MB"},
      {1, "0.0 MB", "0,0 MB"},
      {524288, "0.5 MB", "0,5 MB"},
      {1048576, "1.0 MB", "1,0 MB"},
      {1572864, "1.5 MB", "1,5 MB"},
      // Exact ties go to the even digit.
      {262144, "0.2 MB", "0,2 MB"},       // 0.25
      {786432, "0.8 MB", "0,8 MB"},       // 0.75
      {3407872, "3.2 MB", "3,2 MB"},      // 3.25
      {3932160, "3.8 MB", "3,8 MB"},      // 3.75
      {262145, "0.3 MB", "0,3 MB"},       // just above a tie
      {262143, "0.2 MB", "0,2 MB"},       // just below
      {104805171, "99.9 MB", "99,9 MB"},  // 99.949999 stays below the carry
      {104857600, "100.0 MB", "100,0 MB"},
      {int64_t{5} << 30, "5120.0 MB", "5120,0 MB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(formatMB(kEnglishText, c.n), c.en);
    EXPECT_EQ(formatMB(kVietnameseText, c.n), c.vi);
  }
}

}  // namespace
}  // namespace opds::browser
