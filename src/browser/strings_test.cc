#include "browser/strings.h"

#include <gtest/gtest.h>

#include <string>

namespace opds::browser {
namespace {

static_assert(sizeof(uiText) == 32 * sizeof(std::string_view), "uiText holds 32 texts");

// Every test starts and ends in English, the program's start-up state.
class Strings : public testing::Test {
 protected:
  void SetUp() override { setLanguage("en"); }
  void TearDown() override { setLanguage("en"); }
};

struct TextCase {
  const char* name;
  std::string_view uiText::*field;
  std::string_view en;
  std::string_view vi;
};

// As the texts are written, field by field.
const TextCase kTexts[] = {
    {"FooterBack", &uiText::FooterBack, "Back", "Quay lại"},
    {"FooterPrev", &uiText::FooterPrev, "Prev", "Trước"},
    {"FooterNext", &uiText::FooterNext, "Next", "Sau"},
    {"Close", &uiText::Close, "Close", "Đóng"},
    {"Search", &uiText::Search, "Search", "Tìm kiếm"},
    {"SearchCancel", &uiText::SearchCancel, "Cancel", "Hủy"},
    {"SearchClear", &uiText::SearchClear, "Clear", "Xóa hết"},
    {"SearchBackspace", &uiText::SearchBackspace, "Del", "Xóa"},
    {"SearchSpace", &uiText::SearchSpace, "Space", "Cách"},
    {"SearchNoResults", &uiText::SearchNoResults, "No results", "Không có kết quả"},
    {"SearchResultsHeaderFmt", &uiText::SearchResultsHeaderFmt, "Search: %s", "Tìm kiếm: %s"},
    {"LoadingMore", &uiText::LoadingMore, "Loading more…", "Đang tải thêm…"},
    {"LoadingFmt", &uiText::LoadingFmt, "Loading %s…", "Đang tải %s…"},
    {"LoadingCovers", &uiText::LoadingCovers, "Loading covers…", "Đang tải ảnh bìa…"},
    {"EndOfFeed", &uiText::EndOfFeed, "End of list", "Hết danh sách"},
    {"IdleQuitMessage", &uiText::IdleQuitMessage, "Closed after inactivity, to save battery",
     "Tự đóng do không thao tác, để tiết kiệm pin"},
    {"EpubOnlyMessage", &uiText::EpubOnlyMessage,
     "This book is EPUB only, which the Kindle reader can't open.",
     "Sách này chỉ có định dạng EPUB, Kindle không đọc được."},
    {"StartingDownload", &uiText::StartingDownload, "Starting download…", "Bắt đầu tải…"},
    {"DownloadFailed", &uiText::DownloadFailed, "Download failed, tap to retry",
     "Tải thất bại — chạm để thử lại"},
    {"Downloaded", &uiText::Downloaded, "Downloaded, now in your Kindle library",
     "Đã tải xong — có trong thư viện Kindle"},
    {"DownloadedReindexFailed", &uiText::DownloadedReindexFailed,
     "Downloaded, replug USB to refresh the library",
     "Đã tải xong — cắm lại USB để làm mới thư viện"},
    {"OnKindlePrefix", &uiText::OnKindlePrefix, "On Kindle ", "Đã có trên Kindle "},
    {"DownloadPrefix", &uiText::DownloadPrefix, "Download ", "Tải "},
    {"DownloadingPercentFmt", &uiText::DownloadingPercentFmt, "Downloading… %d%% · %s / %s",
     "Đang tải… %d%% · %s / %s"},
    {"DownloadingReceivedFmt", &uiText::DownloadingReceivedFmt, "Downloading… %s received",
     "Đang tải… đã nhận %s"},
    {"DecimalSep", &uiText::DecimalSep, ".", ","},
    {"ErrorPrefix", &uiText::ErrorPrefix, "Error: ", "Lỗi: "},
    {"ScreenshotSavedPrefix", &uiText::ScreenshotSavedPrefix,
     "Screenshot saved: ", "Đã lưu ảnh màn hình: "},
    {"SetupNoSources", &uiText::SetupNoSources, "No catalogs configured.",
     "Chưa có nguồn sách nào."},
    {"SetupEditFile", &uiText::SetupEditFile,
     "Connect over USB and edit this file on the Kindle drive:",
     "Cắm USB và sửa tệp này trên ổ Kindle:"},
    {"SetupLineFormat", &uiText::SetupLineFormat,
     "One catalog per line, as Name|URL, for example:", "Mỗi dòng một nguồn, dạng Tên|URL, ví dụ:"},
    {"SetupQuitHint", &uiText::SetupQuitHint,
     "Save, eject, then open Shelfwick again. Tap X to close.",
     "Lưu tệp, rút USB rồi mở lại. Chạm X để đóng."},
};

TEST_F(Strings, EveryTextInBothLanguages) {
  ASSERT_EQ(std::size(kTexts), 32u);
  for (const TextCase& c : kTexts) {
    SCOPED_TRACE(c.name);
    setLanguage("en");
    EXPECT_EQ(currentText().*c.field, c.en);
    EXPECT_EQ(kEnglishText.*c.field, c.en);
    setLanguage("vi");
    EXPECT_EQ(currentText().*c.field, c.vi);
    EXPECT_EQ(kVietnameseText.*c.field, c.vi);
  }
}

TEST_F(Strings, SpecialCharactersAreSingleCodePoints) {
  EXPECT_EQ(kEnglishText.LoadingMore, "Loading more\xE2\x80\xA6");
  EXPECT_EQ(kEnglishText.DownloadingPercentFmt, "Downloading\xE2\x80\xA6 %d%% \xC2\xB7 %s / %s");
  EXPECT_NE(kVietnameseText.DownloadFailed.find(" \xE2\x80\x94 "), std::string_view::npos);
  for (const TextCase& c : kTexts) {
    SCOPED_TRACE(c.name);
    for (std::string_view s : {c.en, c.vi}) {
      EXPECT_EQ(s.find("..."), std::string_view::npos);
      EXPECT_EQ(s.find(" - "), std::string_view::npos);
    }
  }
}

TEST_F(Strings, LanguageCodesAreExact) {
  EXPECT_EQ(uiTextFor("en"), &kEnglishText);
  EXPECT_EQ(uiTextFor("vi"), &kVietnameseText);
  struct Case {
    const char* code;
    std::string_view want;
  };
  const Case cases[] = {
      {"vi", "Quay l\xE1\xBA\xA1i"},
      {"en", "Back"},
      {"", "Back"},
      {"VI", "Back"},
      {"vi ", "Back"},
      {"fr", "Back"},
      {"en-US", "Back"},
      {"vie", "Back"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(uiTextFor(c.code) != nullptr,
              std::string_view(c.code) == "en" || std::string_view(c.code) == "vi");
    setLanguage("vi");  // an unknown code falls back to English from any state
    setLanguage(c.code);
    EXPECT_EQ(currentText().FooterBack, c.want);
  }
}

TEST_F(Strings, FooterInVietnamese) {
  setLanguage("vi");
  const uiText& t = currentText();
  EXPECT_EQ(t.FooterBack, "Quay lại");
  EXPECT_EQ(t.FooterPrev, "Trước");
  EXPECT_EQ(uiPageOf(2, 5), "2/5");
  EXPECT_EQ(t.FooterNext, "Sau");
  EXPECT_EQ(t.Search, "Tìm kiếm");
}

TEST_F(Strings, FormattingFunctions) {
  struct Case {
    const char* name;
    std::string (*make)();
    std::string en, vi;
  };
  const Case cases[] = {
      {"loading", [] { return uiLoading("Classics"); }, "Loading Classics…", "Đang tải Classics…"},
      {"loading keeps percent signs", [] { return uiLoading("100% sure"); }, "Loading 100% sure…",
       "Đang tải 100% sure…"},
      {"page of", [] { return uiPageOf(1, 1); }, "1/1", "1/1"},
      {"page of more", [] { return uiPageOfMore(3, 7); }, "3/7+", "3/7+"},
      {"download label", [] { return uiDownloadLabel("epub"); }, "Download EPUB", "Tải EPUB"},
      {"download label bin", [] { return uiDownloadLabel("bin"); }, "Download BIN", "Tải BIN"},
      {"download label mixed", [] { return uiDownloadLabel("Fb2.zip"); }, "Download FB2.ZIP",
       "Tải FB2.ZIP"},
      {"download label empty", [] { return uiDownloadLabel(""); }, "Download ", "Tải "},
      {"percent", [] { return uiDownloadingPercent(42, "1.2 MB", "3.0 MB"); },
       "Downloading… 42% · 1.2 MB / 3.0 MB", "Đang tải… 42% · 1.2 MB / 3.0 MB"},
      {"received", [] { return uiDownloadingReceived("0.5 MB"); }, "Downloading… 0.5 MB received",
       "Đang tải… đã nhận 0.5 MB"},
      {"screenshot", [] { return uiScreenshotSaved("shot.png"); }, "Screenshot saved: shot.png",
       "Đã lưu ảnh màn hình: shot.png"},
      {"search header", [] { return uiSearchResultsHeader("jane austen"); }, "Search: jane austen",
       "Tìm kiếm: jane austen"},
      {"search header with verbs", [] { return uiSearchResultsHeader("%d %s"); }, "Search: %d %s",
       "Tìm kiếm: %d %s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setLanguage("en");
    EXPECT_EQ(c.make(), c.en);
    setLanguage("vi");
    EXPECT_EQ(c.make(), c.vi);
  }
}

TEST_F(Strings, FormatMB) {
  struct Case {
    int64_t n;
    std::string en, vi;
  };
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
    setLanguage("en");
    EXPECT_EQ(formatMB(c.n), c.en);
    setLanguage("vi");
    EXPECT_EQ(formatMB(c.n), c.vi);
  }
}

}  // namespace
}  // namespace opds::browser
