#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace opds::browser {

// Every text the interactive browser shows, in one language. Log lines,
// error messages of lower layers and the fixed marks ("X", "✓", "OPDS", the
// page indicator) are not here: they are never translated. All texts are
// UTF-8; "…", "·" and "—" are single characters.
struct uiText {
  std::string_view FooterBack;
  std::string_view FooterPrev;
  std::string_view FooterNext;
  std::string_view Close;
  std::string_view Search;
  std::string_view SearchCancel;
  std::string_view SearchClear;
  std::string_view SearchBackspace;
  std::string_view SearchSpace;
  std::string_view SearchNoResults;
  std::string_view SearchResultsHeaderFmt;  // one %s: the query
  std::string_view LoadingMore;
  std::string_view LoadingFmt;  // one %s: what is loading
  std::string_view LoadingCovers;
  std::string_view EndOfFeed;
  std::string_view IdleQuitMessage;
  std::string_view EpubOnlyMessage;
  std::string_view StartingDownload;
  std::string_view DownloadFailed;
  std::string_view Downloaded;
  std::string_view DownloadedReindexFailed;
  std::string_view OnKindlePrefix;  // the four prefixes end in a blank
  std::string_view DownloadPrefix;
  std::string_view DownloadingPercentFmt;   // %d percent, %s received, %s total
  std::string_view DownloadingReceivedFmt;  // %s received
  std::string_view DecimalSep;              // of megabyte figures
  std::string_view ErrorPrefix;
  std::string_view LoginHint;  // under the error of a catalog that asks for a login
  std::string_view ScreenshotSavedPrefix;
  std::string_view SetupNoSources;
  std::string_view SetupEditFile;
  std::string_view SetupLineFormat;
  std::string_view SetupQuitHint;
};

// The two records, constant data.
extern const uiText kEnglishText;     // "en"
extern const uiText kVietnameseText;  // "vi"

// The record registered under a language code ("en" or "vi", exactly), or
// nullptr for any other code.
const uiText* uiTextFor(std::string_view code);

// The record of `code`; any code that is not registered, including "" and
// "VI", gives English.
const uiText& languageText(std::string_view code);

// The formatting functions below write in the language of the record t.

// "Loading <name>…".
std::string uiLoading(const uiText& t, std::string_view name);
// "<page>/<count>" and "<page>/<count>+", the same in every language.
std::string uiPageOf(int page, int count);
std::string uiPageOfMore(int page, int count);
// The download prefix and the format name in upper case ("Download EPUB").
std::string uiDownloadLabel(const uiText& t, std::string_view format);
// Download progress with a known total, percent whole and sizes as texts.
std::string uiDownloadingPercent(const uiText& t, int percent, std::string_view received,
                                 std::string_view total);
// Download progress without a known total.
std::string uiDownloadingReceived(const uiText& t, std::string_view received);
// The screenshot status line; name is the file's last path element.
std::string uiScreenshotSaved(const uiText& t, std::string_view name);
// The title of a search-results level.
std::string uiSearchResultsHeader(const uiText& t, std::string_view query);

// n bytes in megabytes of 2^20 bytes with one decimal, rounded to nearest
// with exact ties to even, t's decimal separator and
// " MB": "1.5 MB", "1,5 MB". Negative n counts as 0.
std::string formatMB(const uiText& t, int64_t n);

}  // namespace opds::browser
