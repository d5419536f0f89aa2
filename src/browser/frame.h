#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "catalog/feed.h"
#include "config/config.h"
#include "library/record.h"
#include "net/login.h"

// Navigation levels and their pages. Everything here belongs to the event
// loop's thread, except coverFailures and pageFetch, which say how they are
// shared.
namespace opds::browser {

// List rows and grid tiles per page.
inline constexpr int kListPerPage = 14;
inline constexpr int kGridPerPage = 9;

// The most characters of an entry's title, author, summary and credits a
// level keeps: more than any of its boxes shows (ui::kMaxTextRunes), so that
// a catalog's 7 MB summary costs a level a few KiB.
inline constexpr size_t kEntryTextRunes = 2000;
// The memory a level's entries may take (bytes, see entryBytes): a level
// past it loads no further page, as if its feed had ended.
inline constexpr int64_t kLevelBudgetBytes = int64_t{32} << 20;

// Cuts the entry's texts to kEntryTextRunes characters, releasing the rest.
void keepShowable(catalog::Entry& entry);
// About the memory an entry takes: its record, its texts and its links.
int64_t entryBytes(const catalog::Entry& entry);

// Cover addresses that failed while a level is open, so that its redraws
// never wait twice for a dead cover host. Shared by the level and the cover
// batches started for it; every member may be called from any thread.
class CoverFailures {
 public:
  void Add(const std::string& url);
  bool Has(const std::string& url) const;

 private:
  mutable std::mutex mu_;
  std::set<std::string> urls_;  // guarded by mu_
};

// One navigation level: the catalog list (root) or one catalog feed with
// the pages loaded so far.
struct frame {
  uint64_t id = 0;  // unique per run; tells late background results apart
  bool isRoot = false;
  std::vector<config::Source> sources;  // root only
  std::vector<catalog::Entry> entries;  // non-root: loaded entries, pages appended
  // The catalog's login, belonging to the origin that served this level's
  // pages (http::Login::ServedFrom): every request from this level (pages,
  // books, covers, search) passes it, and it goes only where it reaches.
  http::Login login;
  // The catalog this level's books are listed in, by which the record of
  // downloads knows them (empty on the root).
  library::CatalogRef catalog;
  std::string header;
  std::string next;  // the next feed page; empty: none
  // The addresses of the feed pages loaded: a next link back to one of them
  // ends the level, as the sync's walk ends.
  std::set<std::string> loaded;
  int64_t bytes = 0;  // what its entries take (entryBytes)
  int page = 0;
  int fetchedPages = 0;
  int total = -1;  // announced entry count, or -1
  std::string searchHref;
  std::string searchType;  // the search link's type: an Atom type names a template itself
  bool hasBook = false;    // some entry is KindAcquisition (kept by the constructors and appends)
  std::shared_ptr<CoverFailures> failedCovers = std::make_shared<CoverFailures>();

  // Sources on the root, else entries.
  int count() const;
  // Not the root and holding a book: shown as a grid of covers.
  bool isGrid() const { return !isRoot && hasBook; }
};

int itemsPerPage(const frame& f);
// 1 for n <= 0, else (n - 1) / perPage + 1.
int pageCount(int n, int perPage);
int lastPageIdx(int n, int perPage);
// The most catalog pages fetched for one list unless the feeds file says.
inline constexpr int kDefaultMaxFetchedPages = 400;
// The bound on pages fetched for one list: configured when it is at least 1
// (and at most 2^30), else kDefaultMaxFetchedPages.
int MaxFetchedPages(int64_t configured);
// `next` is set, fewer than maxPages pages are loaded and the entries are
// within budgetBytes.
bool canFetchMore(const frame& f, int maxPages, int64_t budgetBytes = kLevelBudgetBytes);
// Items on the page shown, 0 to itemsPerPage.
int itemsOnPage(const frame& f);
// The footer's page text: "p/n", or "p/n+" while more can be loaded (with
// at most maxPages pages fetched).
std::string footerIndicator(const frame& f, int perPage, int maxPages,
                            int64_t budgetBytes = kLevelBudgetBytes);

// A fresh level id.
uint64_t nextFrameId();

std::shared_ptr<frame> newRootFrame(const std::vector<config::Source>& sources);
// A non-root level of one loaded page, its entries cut to what the screens
// show (keepShowable).
std::shared_ptr<frame> newEntryFrameWithTotal(std::vector<catalog::Entry> entries,
                                              http::Login login, std::string header,
                                              std::string next, int total);
// The same from a feed, with its search description address; the feed's
// own address counts as loaded. The login is the one of the level it was
// opened from (or the catalog's), moved to where the feed was served from.
std::shared_ptr<frame> newEntryFrameFromFeed(const catalog::Feed& feed, std::string header,
                                             const http::Login& login);
// Appends the page loaded from f.next (its entries cut as keepShowable
// does), finally served from `served` (where the level's login moves as for
// newEntryFrameFromFeed), and shows the page that holds its first entry
// (the last filled page when it brought none); a `next` already loaded ends
// the level.
void appendFetchedPage(frame& f, std::vector<catalog::Entry> entries, std::string next,
                       const std::string& served);

// The levels walked through; the last is shown. Never empty.
class levelStack {
 public:
  explicit levelStack(std::shared_ptr<frame> root) { frames.push_back(std::move(root)); }
  void push(std::shared_ptr<frame> f) { frames.push_back(std::move(f)); }
  // Removes the top level when more than one exists; whether it did.
  bool pop();
  frame& top() { return *frames.back(); }
  // Replaces the bottom level (the lone catalog in place of the root).
  void replaceBottom(std::shared_ptr<frame> f) { frames.front() = std::move(f); }

  std::vector<std::shared_ptr<frame>> frames;
};

std::unique_ptr<levelStack> newLevelStack(std::shared_ptr<frame> root);

// One background fetch of a level's next page. The task writes entries,
// next and err, then sets done, all under mu; the loop reads them once it
// has seen done.
struct pageFetch {
  uint64_t id = 0;        // the note that reports its end carries this id
  uint64_t forFrame = 0;  // the level's id
  std::function<void()> cancel;

  std::mutex mu;
  bool done = false;                    // guarded by mu
  std::vector<catalog::Entry> entries;  // guarded by mu
  std::string next;                     // guarded by mu
  std::string served;                   // guarded by mu: the page's final address
  std::optional<Error> err;             // guarded by mu
};

}  // namespace opds::browser
