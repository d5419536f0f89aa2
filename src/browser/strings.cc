/*
 * Holds the English and Vietnamese text records, a table mapping exact language codes to them, and
 * formatters that fill a record's templates. languageText looks a code up in that table and falls
 * back to English for any code it does not hold. uiLoading, uiDownloadingPercent,
 * uiDownloadingReceived and uiSearchResultsHeader pass a record's format text to Sprintf with
 * their arguments, and the other formatters join a record's prefix to their argument. uiPageOf and
 * uiPageOfMore write the same digits in every language. formatMB turns a byte count into
 * one-decimal megabytes and writes it with the record's decimal separator.
 */
#include "browser/strings.h"

#include <algorithm>
#include <utility>

#include "base/format.h"

namespace opds::browser {

// Designated initializers must follow the declaration order of uiText's fields; a field left out
// would stay an empty view.
const uiText kEnglishText = {
    .FooterBack = "Back",
    .FooterPrev = "Prev",
    .FooterNext = "Next",
    .Close = "Close",
    .Search = "Search",
    .SearchCancel = "Cancel",
    .SearchClear = "Clear",
    .SearchBackspace = "Del",
    .SearchSpace = "Space",
    .SearchNoResults = "No results",
    .SearchResultsHeaderFmt = "Search: %s",
    .LoadingMore = "Loading more…",
    .LoadingFmt = "Loading %s…",
    .LoadingCovers = "Loading covers…",
    .EndOfFeed = "End of list",
    .IdleQuitMessage = "Closed after inactivity, to save battery",
    .EpubOnlyMessage = "This book is EPUB only, which the Kindle reader can't open.",
    .StartingDownload = "Starting download…",
    .DownloadFailed = "Download failed, tap to retry",
    .Downloaded = "Downloaded, now in your Kindle library",
    .DownloadedReindexFailed = "Downloaded, replug USB to refresh the library",
    .OnKindlePrefix = "On Kindle ",
    .DownloadPrefix = "Download ",
    .DownloadingPercentFmt = "Downloading… %d%% · %s / %s",
    .DownloadingReceivedFmt = "Downloading… %s received",
    .DecimalSep = ".",
    .ErrorPrefix = "Error: ",
    .LoginHint = "this catalog needs a login: add user:password to its line in the feeds file",
    .ScreenshotSavedPrefix = "Screenshot saved: ",
    .SetupNoSources = "No catalogs configured.",
    .SetupEditFile = "Connect over USB and edit this file on the Kindle drive:",
    .SetupLineFormat = "One catalog per line, as Name|URL, for example:",
    .SetupQuitHint = "Save, eject, then open Shelfwick again. Tap X to close.",
};

// Its DecimalSep is ",", so formatMB writes "1,5 MB" where English writes "1.5 MB".
const uiText kVietnameseText = {
    .FooterBack = "Quay lại",
    .FooterPrev = "Trước",
    .FooterNext = "Sau",
    .Close = "Đóng",
    .Search = "Tìm kiếm",
    .SearchCancel = "Hủy",
    .SearchClear = "Xóa hết",
    .SearchBackspace = "Xóa",
    .SearchSpace = "Cách",
    .SearchNoResults = "Không có kết quả",
    .SearchResultsHeaderFmt = "Tìm kiếm: %s",
    .LoadingMore = "Đang tải thêm…",
    .LoadingFmt = "Đang tải %s…",
    .LoadingCovers = "Đang tải ảnh bìa…",
    .EndOfFeed = "Hết danh sách",
    .IdleQuitMessage = "Tự đóng do không thao tác, để tiết kiệm pin",
    .EpubOnlyMessage = "Sách này chỉ có định dạng EPUB, Kindle không đọc được.",
    .StartingDownload = "Bắt đầu tải…",
    .DownloadFailed = "Tải thất bại — chạm để thử lại",
    .Downloaded = "Đã tải xong — có trong thư viện Kindle",
    .DownloadedReindexFailed = "Đã tải xong — cắm lại USB để làm mới thư viện",
    .OnKindlePrefix = "Đã có trên Kindle ",
    .DownloadPrefix = "Tải ",
    .DownloadingPercentFmt = "Đang tải… %d%% · %s / %s",
    .DownloadingReceivedFmt = "Đang tải… đã nhận %s",
    .DecimalSep = ",",
    .ErrorPrefix = "Lỗi: ",
    .LoginHint =
        "nguồn sách này cần đăng nhập: thêm user:password vào dòng của nó trong tệp feeds.conf",
    .ScreenshotSavedPrefix = "Đã lưu ảnh màn hình: ",
    .SetupNoSources = "Chưa có nguồn sách nào.",
    .SetupEditFile = "Cắm USB và sửa tệp này trên ổ Kindle:",
    .SetupLineFormat = "Mỗi dòng một nguồn, dạng Tên|URL, ví dụ:",
    .SetupQuitHint = "Lưu tệp, rút USB rồi mở lại. Chạm X để đóng.",
};

namespace {

// The only codes uiTextFor knows; a new language needs its record and an entry here.
constexpr std::pair<std::string_view, const uiText*> kLanguages[] = {
    {"en", &kEnglishText},
    {"vi", &kVietnameseText},
};

}  // namespace

const uiText* uiTextFor(std::string_view code) {
  for (const auto& [c, record] : kLanguages) {
    // Exact, case-sensitive comparison: "vi" matches, "VI" and "" do not.
    if (c == code) return record;
  }
  return nullptr;
}

const uiText& languageText(std::string_view code) {
  const uiText* record = uiTextFor(code);
  // An unknown code falls back to English instead of returning null, so callers always get a
  // record.
  return record != nullptr ? *record : kEnglishText;
}

std::string uiLoading(const uiText& t, std::string_view name) {
  // The format text is read at run time; it must keep exactly one %s for name.
  return Sprintf(t.LoadingFmt, name);
}

// uiPageOf(3, 12) gives "3/12"; uiPageOfMore(3, 12) gives "3/12+".
std::string uiPageOf(int page, int count) { return Sprintf("%d/%d", page, count); }

std::string uiPageOfMore(int page, int count) { return Sprintf("%d/%d+", page, count); }

std::string uiDownloadLabel(const uiText& t, std::string_view format) {
  // Format names are file extensions and media-type words: ASCII.
  std::string upper(format);
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) {
    // Only bytes 'a' to 'z' change; every other byte, including each byte of a multi-byte UTF-8
    // character, is copied as it is. "epub" gives "Download EPUB".
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  });
  return std::string(t.DownloadPrefix) + upper;
}

std::string uiDownloadingPercent(const uiText& t, int percent, std::string_view received,
                                 std::string_view total) {
  // The "%d%%" in the templates prints the percent followed by a literal percent sign.
  return Sprintf(t.DownloadingPercentFmt, percent, received, total);
}

std::string uiDownloadingReceived(const uiText& t, std::string_view received) {
  return Sprintf(t.DownloadingReceivedFmt, received);
}

std::string uiScreenshotSaved(const uiText& t, std::string_view name) {
  return std::string(t.ScreenshotSavedPrefix) + std::string(name);
}

std::string uiSearchResultsHeader(const uiText& t, std::string_view query) {
  return Sprintf(t.SearchResultsHeaderFmt, query);
}

std::string formatMB(const uiText& t, int64_t n) {
  // 1 << 20 is 1048576 bytes: 1572864 bytes gives "1.5", and a negative n gives "0.0".
  constexpr double kMB = 1 << 20;
  // printf rounds the exact binary value, so a true tie (0.25 MB) goes to
  // the even digit.
  std::string s = Sprintf("%.1f", static_cast<double>(std::max<int64_t>(n, 0)) / kMB);
  // "%.1f" writes at most one '.', so at most one replacement is made.
  if (size_t dot = s.find('.'); dot != std::string::npos) s.replace(dot, 1, t.DecimalSep);
  return s + " MB";
}

}  // namespace opds::browser
