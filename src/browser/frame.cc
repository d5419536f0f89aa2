/*
 * Builds and updates navigation levels. The constructors and appendFetchedPage cut each entry's
 * texts before totalling their memory into bytes, so the budget measures what is kept. The set of
 * loaded feed addresses ends a level whose next link points back. The paging helpers derive page
 * counts, the items shown and the footer text from the count, the announced total and the fetch
 * limits.
 */
#include "browser/frame.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "base/strings.h"
#include "browser/strings.h"

namespace opds::browser {
namespace {

bool anyBook(const std::vector<catalog::Entry>& entries) {
  return std::any_of(entries.begin(), entries.end(),
                     [](const catalog::Entry& e) { return e.Kind == catalog::KindAcquisition; });
}

// CutRunes counts characters, not bytes: 3000 two-byte "é" keep 2000 characters, 4000 bytes.
void cutText(std::string& s) {
  std::string_view kept = CutRunes(s, kEntryTextRunes);
  // A new string, so that the cut part's memory goes.
  if (kept.size() < s.size()) s = std::string(kept);
}

// Capacity, not size, so a string's spare allocation is counted too.
int64_t textBytes(const std::string& s) { return static_cast<int64_t>(s.capacity()); }

// Cuts the entries' texts and returns what they take.
int64_t cutEntries(std::vector<catalog::Entry>& entries) {
  int64_t n = 0;
  for (auto& e : entries) {
    // Cut first, so that entryBytes measures the shortened strings.
    keepShowable(e);
    n += entryBytes(e);
  }
  return n;
}

}  // namespace

void keepShowable(catalog::Entry& entry) {
  cutText(entry.Title);
  cutText(entry.Author);
  cutText(entry.Summary);
  cutText(entry.Credits);
}

int64_t entryBytes(const catalog::Entry& entry) {
  // The ID is counted but never cut, so a long identity stays whole.
  int64_t n = sizeof(catalog::Entry) + textBytes(entry.Title) + textBytes(entry.ID) +
              textBytes(entry.Author) + textBytes(entry.Summary) + textBytes(entry.Credits);
  for (const auto& l : entry.Links) {
    n += sizeof(catalog::Link) + textBytes(l.Rel) + textBytes(l.Href) + textBytes(l.Type);
  }
  return n;
}

void CoverFailures::Add(const std::string& url) {
  std::lock_guard lock(mu_);
  urls_.insert(url);
}

bool CoverFailures::Has(const std::string& url) const {
  std::lock_guard lock(mu_);
  return urls_.count(url) > 0;
}

int frame::count() const { return static_cast<int>(isRoot ? sources.size() : entries.size()); }

int itemsPerPage(const frame& f) { return f.isGrid() ? kGridPerPage : kListPerPage; }

int pageCount(int n, int perPage) {
  // An empty level still has one page, and a non-positive perPage never divides.
  if (n <= 0 || perPage < 1) return 1;
  // 45 entries at 14 per page give 44 / 14 + 1 = 4 pages.
  return (n - 1) / perPage + 1;
}

int lastPageIdx(int n, int perPage) { return pageCount(n, perPage) - 1; }

int MaxFetchedPages(int64_t configured) {
  // Out-of-range values fall back to the default: 0, -3 and 2^40 each give 400.
  return configured >= 1 && configured <= (1 << 30) ? static_cast<int>(configured)
                                                    : kDefaultMaxFetchedPages;
}

bool canFetchMore(const frame& f, int maxPages, int64_t budgetBytes) {
  // Reaching the page limit or the budget stops loading but leaves next as it is.
  return !f.next.empty() && f.fetchedPages < maxPages && f.bytes < budgetBytes;
}

int itemsOnPage(const frame& f) {
  const int per = itemsPerPage(f);
  // 64-bit, so the product cannot overflow. For 45 entries on page 3 at 14 per page, 45 - 42 = 3;
  // a page past the end goes negative and clamps to 0.
  const int64_t left = int64_t{f.count()} - int64_t{per} * f.page;
  return static_cast<int>(std::clamp<int64_t>(left, 0, per));
}

std::string footerIndicator(const frame& f, int perPage, int maxPages, int64_t budgetBytes) {
  const int p = f.page + 1;
  // The root counts its sources; a feed with an announced total uses it (100 on a grid of 9 gives
  // 12 pages); otherwise "+" marks that more can still load.
  if (f.isRoot) return uiPageOf(p, pageCount(f.count(), perPage));
  if (f.total >= 0) return uiPageOf(p, pageCount(f.total, perPage));
  const int n = pageCount(f.count(), perPage);
  return canFetchMore(f, maxPages, budgetBytes) ? uiPageOfMore(p, n) : uiPageOf(p, n);
}

uint64_t nextFrameId() {
  // Atomic, so callers on any thread get distinct ids; they start at 1, never the default 0.
  static std::atomic<uint64_t> last{0};
  return ++last;
}

std::shared_ptr<frame> newRootFrame(const std::vector<config::Source>& sources) {
  auto f = std::make_shared<frame>();
  f->id = nextFrameId();
  f->isRoot = true;
  f->sources = sources;
  f->header = "OPDS";
  f->total = -1;
  return f;
}

std::shared_ptr<frame> newEntryFrameWithTotal(std::vector<catalog::Entry> entries,
                                              http::Login login, std::string header,
                                              std::string next, int total) {
  auto f = std::make_shared<frame>();
  f->id = nextFrameId();
  // Set before the entries are moved away; a single acquisition entry turns the level into a grid.
  f->hasBook = anyBook(entries);
  f->bytes = cutEntries(entries);
  f->entries = std::move(entries);
  f->login = std::move(login);
  f->header = std::move(header);
  f->next = std::move(next);
  f->total = total;
  f->fetchedPages = 1;
  return f;
}

std::shared_ptr<frame> newEntryFrameFromFeed(const catalog::Feed& feed, std::string header,
                                             const http::Login& login) {
  auto f = newEntryFrameWithTotal(feed.Entries, login.ServedFrom(feed.URL), std::move(header),
                                  feed.Next, feed.Total);
  f->searchHref = feed.SearchHref;
  f->searchType = feed.SearchType;
  // The feed's own address counts as loaded, so a next link to itself leaves next empty and the
  // level has no more pages.
  f->loaded.insert(feed.URL);
  if (f->loaded.count(f->next)) f->next.clear();
  return f;
}

void appendFetchedPage(frame& f, std::vector<catalog::Entry> entries, std::string next,
                       const std::string& served) {
  // The login follows where this page was finally served from, as it does for
  // newEntryFrameFromFeed.
  f.login = f.login.ServedFrom(served);
  const int before = f.count();
  f.hasBook = f.hasBook || anyBook(entries);
  f.bytes += cutEntries(entries);
  // The page just loaded is the old next; it is moved into loaded before next is replaced.
  f.loaded.insert(std::move(f.next));
  // A next link back to any loaded page ends the level, so a cycle of feed pages stops.
  if (f.loaded.count(next)) next.clear();
  f.entries.insert(f.entries.end(), std::make_move_iterator(entries.begin()),
                   std::make_move_iterator(entries.end()));
  f.next = std::move(next);
  ++f.fetchedPages;
  // The page that holds the first new entry: the page shown, filled up, when
  // it was partly filled, else the next one; so that going forward never
  // shows a blank page or skips entries. Pages are counted in the size the
  // level has now (a first book turns a list into a grid). A feed page that
  // brought nothing leaves the last filled page shown.
  const int per = itemsPerPage(f);
  // For 42 rows at 14 per page, 42 / 14 = 3; but if the new page brought nothing, lastPageIdx(42,
  // 14) = 2 caps it. For 45 rows turning into a grid of 9, 45 / 9 = 5.
  f.page = std::min(before / per, lastPageIdx(f.count(), per));
}

bool levelStack::pop() {
  // The bottom level is never removed, so top() always has a level.
  if (frames.size() <= 1) return false;
  frames.pop_back();
  return true;
}

std::unique_ptr<levelStack> newLevelStack(std::shared_ptr<frame> root) {
  return std::make_unique<levelStack>(std::move(root));
}

}  // namespace opds::browser
