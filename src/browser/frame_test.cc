// Paging arithmetic, page indicators, page contents and offered formats.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "browser/browse.h"
#include "browser/browser.h"
#include "browser/formats.h"
#include "browser/prefetch.h"

namespace opds::browser {
namespace {

std::vector<catalog::Entry> entries(int n, catalog::Kind kind = catalog::KindNavigation) {
  std::vector<catalog::Entry> out(static_cast<size_t>(n));
  for (int k = 0; k < n; ++k) {
    out[k].Title = "E" + std::to_string(k);
    out[k].ID = "urn:" + std::to_string(k);
    out[k].Kind = kind;
  }
  return out;
}

TEST(Frames, PagesAndTheFooterIndicator) {
  struct Case {
    const char* name;
    int n;
    bool book;
    std::string next;
    int page, total, fetched;
    std::string want;
    int onPage;
  } cases[] = {
      {"empty level", 0, false, "", 0, -1, 1, "1/1", 0},
      {"45 list entries, more to load", 45, false, "/p2", 3, -1, 1, "4/4+", 3},
      {"all loaded", 45, false, "", 1, -1, 1, "2/4", 14},
      {"page limit reached", 45, false, "/p2", 0, -1, 400, "1/4", 14},
      {"known total on a grid", 45, true, "/p2", 0, 100, 1, "1/12", 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = newEntryFrameWithTotal(
        entries(c.n, c.book ? catalog::KindAcquisition : catalog::KindNavigation), {}, "T", c.next,
        c.total);
    f->page = c.page;
    f->fetchedPages = c.fetched;
    EXPECT_EQ(footerIndicator(*f, itemsPerPage(*f), kDefaultMaxFetchedPages), c.want);
    EXPECT_EQ(itemsOnPage(*f), c.onPage);
  }
  auto root = newRootFrame({{"A", "u", "", ""}});
  EXPECT_EQ(footerIndicator(*root, 14, kDefaultMaxFetchedPages), "1/1");
  EXPECT_EQ(pageCount(-3, 9), 1);
  EXPECT_EQ(pageCount(9, 9), 1);
  EXPECT_EQ(pageCount(10, 9), 2);
}

// A loaded feed page is shown from the page that holds its first entry:
// the page shown, filled up, when it was partly filled, else the next one.
TEST(Frames, AppendingAPageShowsThePageOfItsFirstEntry) {
  struct Case {
    const char* name;
    int had, page, added;
    catalog::Kind addedKind;
    int wantPage;
    std::string wantFirst;  // the first entry of the page shown
  } cases[] = {
      {"45 rows, fourth page partly filled: it fills up", 45, 3, 45, catalog::KindNavigation, 3,
       "E42"},
      {"42 rows, third page full: the fourth", 42, 2, 14, catalog::KindNavigation, 3, "E42"},
      {"an empty feed page keeps the last filled page", 42, 2, 0, catalog::KindNavigation, 2,
       "E28"},
      {"a first book makes a grid of 9: entry 45 is on its sixth page", 45, 3, 5,
       catalog::KindAcquisition, 5, "E45"},
      {"nothing loaded before", 0, 0, 3, catalog::KindNavigation, 0, "E0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = newEntryFrameWithTotal(entries(c.had), {}, "T", "/p2", -1);
    f->page = c.page;
    auto added = entries(c.had + c.added, c.addedKind);
    appendFetchedPage(*f, {added.begin() + c.had, added.end()}, "", "");
    EXPECT_EQ(f->page, c.wantPage);
    EXPECT_EQ(f->fetchedPages, 2);
    EXPECT_EQ(f->next, "");
    auto shown = pageEntriesAt(*f, f->page);
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.front().Title, c.wantFirst);
  }
}

TEST(Frames, PageContentsAreTheirSliceOfTheEntries) {
  auto f = newEntryFrameWithTotal(entries(45), {}, "T", "", -1);
  ASSERT_EQ(pageEntriesAt(*f, 3).size(), 3u);
  EXPECT_EQ(pageEntriesAt(*f, 3).front().Title, "E42");
  EXPECT_TRUE(pageEntriesAt(*f, 7).empty());
  EXPECT_TRUE(pageEntriesAt(*f, -1).empty());
  EXPECT_TRUE(pageEntriesAt(*newRootFrame({{"A", "u", "", ""}}), 0).empty());
  // A book anywhere makes it a grid.
  appendFetchedPage(*f, entries(1, catalog::KindAcquisition), "", "");
  EXPECT_TRUE(f->isGrid());
  EXPECT_EQ(itemsPerPage(*f), 9);
}

// A level keeps what its screens show of each text (never the rest of a
// 7 MB summary), loads no page past its memory budget, and ends at a next
// link back to a page it has loaded.
TEST(Frames, ALevelKeepsShowableTextsWithinItsBudgetAndEndsAtALoadedPage) {
  auto big = entries(1, catalog::KindAcquisition);
  big[0].Summary = std::string(7 << 20, 's');
  std::string title;
  for (int i = 0; i < 3000; ++i) title += "\xc3\xa9";  // é
  big[0].Title = title;
  big[0].ID = std::string(5000, 'i');
  auto f = newEntryFrameWithTotal(big, {}, "T", "/p2", -1);
  const catalog::Entry& kept = f->entries[0];
  EXPECT_EQ(kept.Summary, std::string(kEntryTextRunes, 's'));
  EXPECT_EQ(kept.Title, title.substr(0, 2 * kEntryTextRunes));
  EXPECT_EQ(kept.ID.size(), 5000u);  // the book's identity stays whole
  EXPECT_EQ(f->bytes, entryBytes(kept));
  EXPECT_LT(f->bytes, 16 * 1024);

  const int64_t budget = f->bytes + 1;
  EXPECT_TRUE(canFetchMore(*f, kDefaultMaxFetchedPages, budget));
  EXPECT_EQ(footerIndicator(*f, kGridPerPage, kDefaultMaxFetchedPages, budget), "1/1+");
  appendFetchedPage(*f, big, "/p3", "");
  EXPECT_FALSE(canFetchMore(*f, kDefaultMaxFetchedPages, budget));
  EXPECT_EQ(footerIndicator(*f, kGridPerPage, kDefaultMaxFetchedPages, budget), "1/1");
  EXPECT_EQ(f->next, "/p3");  // the feed goes on; the level does not
  EXPECT_TRUE(canFetchMore(*f, kDefaultMaxFetchedPages));

  catalog::Feed self;
  self.URL = "http://cat.org/a";
  self.Next = "http://cat.org/a";
  EXPECT_EQ(newEntryFrameFromFeed(self, "T", {})->next, "");
  self.Next = "http://cat.org/b";
  auto cycle = newEntryFrameFromFeed(self, "T", {});
  EXPECT_EQ(cycle->next, "http://cat.org/b");
  appendFetchedPage(*cycle, entries(3), "http://cat.org/a", "");
  EXPECT_EQ(cycle->next, "");
  EXPECT_EQ(cycle->loaded, (std::set<std::string>{"http://cat.org/a", "http://cat.org/b"}));
}

// A level's login belongs where its pages were served from: a catalog that
// moved to https takes it along, and books linked back over plain http go
// without.
TEST(Frames, TheLevelsLoginMovesWithTheCatalogsUpgrade) {
  const http::Login login("http://cat.org/opds", "ann", "pw");
  catalog::Feed feed;
  feed.URL = "https://cat.org/opds/";
  auto upgraded = newEntryFrameFromFeed(feed, "T", login);
  EXPECT_TRUE(upgraded->login.Reaches("https://cat.org/b.mobi"));
  EXPECT_FALSE(upgraded->login.Reaches("http://cat.org/b.mobi"));

  // A page that stayed on plain http keeps it there; a later page served
  // from the upgrade moves it.
  feed.URL = "http://cat.org/opds";
  auto plain = newEntryFrameFromFeed(feed, "T", login);
  EXPECT_TRUE(plain->login.Reaches("http://cat.org/b.mobi"));
  EXPECT_FALSE(plain->login.Reaches("http://other.org/b.mobi"));
  appendFetchedPage(*plain, {}, "", "https://cat.org/opds?p=2");
  EXPECT_FALSE(plain->login.Reaches("http://cat.org/b.mobi"));
}

TEST(Prefetch, MissingCoversKeepsEntriesWithAnUncachedCover) {
  auto es = entries(4);
  es[0].Links = {{"http://opds-spec.org/image/thumbnail", "http://x/0.jpg", "", 0}};
  es[1].Links = {{"subsection", "http://x/nav", "", 0}};  // no cover: never missing
  es[2].Links = {{"http://opds-spec.org/image", "http://x/2.jpg", "", 0}};
  es[3].Links = {{"http://opds-spec.org/image", "http://x/3.jpg", "", 0}};
  auto got = missingCovers(es, [](const catalog::Entry& e) { return e.ID == "urn:3"; });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ID, "urn:0");
  EXPECT_EQ(got[1].ID, "urn:2");
}

TEST(Formats, OneLinkPerFormatAndNoEpubOffered) {
  auto acq = [](std::string href, std::string type) {
    return catalog::Link{"http://opds-spec.org/acquisition", href, type, 0};
  };
  catalog::Entry e;
  e.Links = {acq("http://x/a.epub", "application/epub+zip"),
             acq("http://x/a.mobi", "application/x-mobipocket-ebook"),
             acq("http://x/b.epub", "application/epub+zip"),
             {"http://opds-spec.org/image", "http://x/c.jpg", "image/jpeg", 0},
             acq("http://x/a", ""),
             acq("http://x/b", "")};
  auto distinct = distinctFormatLinks(e);
  ASSERT_EQ(distinct.size(), 3u);
  EXPECT_EQ(distinct[0].Href, "http://x/a.epub");
  EXPECT_EQ(distinct[1].Href, "http://x/a.mobi");
  EXPECT_EQ(distinct[2].Href, "http://x/a");  // "bin", once
  auto offered = downloadableFormats(distinct);
  ASSERT_EQ(offered.size(), 2u);
  EXPECT_EQ(offered[0].Href, "http://x/a.mobi");
  EXPECT_EQ(offered[1].Href, "http://x/a");
}

TEST(Frames, PageLimit) {
  EXPECT_EQ(MaxFetchedPages(0), 400);
  EXPECT_EQ(MaxFetchedPages(-3), 400);
  EXPECT_EQ(MaxFetchedPages(int64_t{1} << 40), 400);
  EXPECT_EQ(MaxFetchedPages(1), 1);
  auto f = newEntryFrameWithTotal(entries(3), {}, "T", "/p2", -1);
  EXPECT_FALSE(canFetchMore(*f, MaxFetchedPages(1)));
  EXPECT_TRUE(canFetchMore(*f, MaxFetchedPages(400)));
}

// A cover that timed out is remembered as failed; one whose work was called
// off (its context ended) is not, whatever kind of error it reports.
TEST(Prefetch, OnlyACalledOffFetchIsLeftBehind) {
  auto [live, cancelLive] = WithCancel(Context::Background());
  auto [ended, cancelEnded] = WithCancel(Context::Background());
  cancelEnded();
  const Error timeout("covers: fetch x: timed out", ErrorKind::kTimeout);
  EXPECT_FALSE(canceledByOwnContext(timeout, live));
  EXPECT_FALSE(canceledByOwnContext(timeout, ended));
  EXPECT_FALSE(canceledByOwnContext(Error("covers: fetch x: status 404 Not Found"), ended));
  EXPECT_TRUE(canceledByOwnContext(Errorf("covers: fetch x: %w", CanceledError()), ended));
  cancelLive();
}

}  // namespace
}  // namespace opds::browser
