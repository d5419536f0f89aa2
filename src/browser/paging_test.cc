// Paging and covers in the real loop: background next pages consumed,
// retried, cancelled; covers four at a time, cached, behind a login.
#include <gtest/gtest.h>

#include <set>

#include "browser/browser_rig.h"
#include "browser/strings.h"

namespace opds::browser::testing {
namespace {

using namespace std::chrono_literals;
using opds::testing::HttpReply;
using opds::testing::HttpRequest;

constexpr int kFooterY = 1590, kBackX = 100, kNextX = 850, kIndicatorX = 600;
constexpr int kCloseX = 1160, kCloseY = 50;
int rowY(int i) { return 120 + 101 * i + 50; }

bool drew(const std::vector<Args>& runs, const std::string& text) {
  for (const auto& a : runs) {
    if (!a.empty() && a.back() == text) return true;
  }
  return false;
}
// Titles drawn on the n-th picture, in order.
std::vector<std::string> titles(Recorder& rec, size_t n) {
  std::vector<std::string> out;
  for (const auto& a : rec.Picture(n)) {
    if (a.size() >= 4 && a[0] == "-t" && a.back().starts_with("Item ")) out.push_back(a.back());
  }
  return out;
}
std::vector<std::string> items(int from, int to) {
  std::vector<std::string> out;
  for (int k = from; k <= to; ++k) out.push_back("Item " + std::to_string(k));
  return out;
}

TEST(Paging, NextOntoAPageFetchedInTheBackgroundShowsNoLoadingIndicator) {
  Rig r;
  r.server.Xml("/opds", Feed("Cat", NavEntries(1, 20), "/p2"));
  r.server.Xml("/p2", Feed("Cat", NavEntries(21, 14)));
  r.Start({{"Cat", r.server.URL("/opds"), "", ""}});
  r.rec.WaitRefreshes(1);
  EXPECT_TRUE(drew(r.rec.Picture(0), "1/2+"));
  r.WaitNotes(kPageFetchedNote, 1);
  r.TapAndWait(kNextX, kFooterY, 2);
  EXPECT_EQ(titles(r.rec, 1), items(15, 20));
  const size_t before = r.rec.Runs().size();
  // The page shown was partly filled: it fills up with the new entries.
  r.TapAndWait(kNextX, kFooterY, 3);
  EXPECT_EQ(titles(r.rec, 2), items(15, 28));
  EXPECT_TRUE(drew(r.rec.Picture(2), "2/3"));
  auto runs = r.rec.Runs();
  EXPECT_FALSE(drew({runs.begin() + static_cast<long>(before), runs.end()},
                    std::string(kEnglishText.LoadingMore)));
  r.TapAndWait(kNextX, kFooterY, 4);
  EXPECT_EQ(titles(r.rec, 3), items(29, 34));
  EXPECT_TRUE(drew(r.rec.Picture(3), "3/3"));
  // Next on the last page: the end-of-list line for 700 ms, page unchanged.
  r.TapAt(kNextX, kFooterY);
  r.clk->WaitTimer(700ms);
  r.clk->Advance(700ms);
  r.rec.WaitRefreshes(6);
  EXPECT_EQ(r.rec.Picture(4).at(1), Text(10, 824, 40, "End of list", 1216, 50));
  EXPECT_EQ(titles(r.rec, 5), items(29, 34));
  r.TapAt(kCloseX, kCloseY);
  ASSERT_TRUE(r.Wait());
  EXPECT_EQ(r.server.Targets("/p2").size(), 1u);
}

TEST(Paging, AFailedBackgroundFetchIsRetriedInTheForeground) {
  Rig r;
  std::atomic<int> asked{0};
  r.server.Xml("/opds", Feed("Cat", NavEntries(1, 20), "/p2"));
  r.server.Route("/p2", [&](const HttpRequest&) {
    HttpReply reply;
    if (++asked == 1) return StatusReply(500);
    reply.body = Feed("Cat", NavEntries(21, 14));
    return reply;
  });
  r.Start({{"Cat", r.server.URL("/opds"), "", ""}});
  r.rec.WaitRefreshes(1);
  r.WaitNotes(kPageFetchedNote, 1);
  r.TapAndWait(kNextX, kFooterY, 2);
  const size_t before = r.rec.Runs().size();
  r.TapAndWait(kNextX, kFooterY, 3);
  EXPECT_EQ(titles(r.rec, 2), items(15, 28));
  auto runs = r.rec.Runs();
  EXPECT_TRUE(drew({runs.begin() + static_cast<long>(before), runs.end()}, "Loading more…"));
  EXPECT_EQ(asked.load(), 2);
  r.TapAt(kCloseX, kCloseY);
  ASSERT_TRUE(r.Wait());
}

TEST(Paging, AForegroundRetryThatFailsShowsLoadingMoreError) {
  Rig r;
  r.server.Xml("/opds", Feed("Cat", NavEntries(1, 3), "/p2"));
  r.server.Route("/p2", [](const HttpRequest&) { return StatusReply(500); });
  r.Start({{"Cat", r.server.URL("/opds"), "", ""}});
  r.rec.WaitRefreshes(1);
  r.WaitNotes(kPageFetchedNote, 1);
  r.TapAt(kNextX, kFooterY);
  r.clk->WaitTimer(700ms);
  r.clk->Advance(700ms);
  r.rec.WaitRefreshes(3);
  auto error = MessageLines("Error: loading more: fetch " + r.server.URL("/p2") +
                            ": 500 Internal Server Error");
  auto picture = r.rec.Picture(1);
  EXPECT_EQ(std::vector<Args>(picture.begin() + 1, picture.end() - 1), error);
  EXPECT_EQ(titles(r.rec, 2), items(1, 3));
  r.TapAt(kCloseX, kCloseY);
  ASSERT_TRUE(r.Wait());
}

// Books in feed pages of 5 or 30 entries, 9 to a screen page: Next from the
// first page to the end never shows a blank page and shows every book,
// filling up a partly filled page before it moves on.
TEST(Paging, NextThroughSmallAndLargeFeedPagesShowsEveryBookWithoutBlankPages) {
  struct Case {
    int perFeedPage, feedPages;
    std::vector<std::pair<int, int>> pictures;  // first and last book of each Next
  } cases[] = {
      {5, 4, {{1, 5}, {1, 9}, {10, 10}, {10, 15}, {10, 18}, {19, 20}}},
      {30, 2, {{1, 9}, {10, 18}, {19, 27}, {28, 30}, {28, 36}, {37, 45}, {46, 54}, {55, 60}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.perFeedPage);
    Rig r;
    r.server.Route("/books", [&](const HttpRequest& req) {
      const int page = std::stoi(req.target.substr(req.target.find("page=") + 5));
      std::vector<FeedEntry> books;
      for (int k = (page - 1) * c.perFeedPage + 1; k <= page * c.perFeedPage; ++k) {
        books.push_back(BookEntry("Item " + std::to_string(k), "urn:b:" + std::to_string(k),
                                  "/b/" + std::to_string(k) + ".mobi", ""));
      }
      HttpReply reply;
      reply.body =
          Feed("Books", books, page < c.feedPages ? "/books?page=" + std::to_string(page + 1) : "");
      return reply;
    });
    r.Start({{"Books", r.server.URL("/books?page=1"), "", ""}});
    size_t pictures = 1;
    r.rec.WaitRefreshes(pictures);
    std::set<std::string> seen;
    for (size_t i = 0; i < c.pictures.size(); ++i) {
      if (i > 0) r.TapAndWait(kNextX, kFooterY, ++pictures);
      auto [first, last] = c.pictures[i];
      auto shown = titles(r.rec, pictures - 1);
      EXPECT_EQ(shown, items(first, last)) << "picture " << i;
      seen.insert(shown.begin(), shown.end());
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(c.perFeedPage * c.feedPages));
    // The end of the list: its line, then the last page again.
    r.TapAt(kNextX, kFooterY);
    r.clk->WaitTimer(700ms);
    r.clk->Advance(700ms);
    pictures += 2;
    r.rec.WaitRefreshes(pictures);
    EXPECT_EQ(r.rec.Picture(pictures - 2).at(1), Text(10, 824, 40, "End of list", 1216, 50));
    auto [first, last] = c.pictures.back();
    EXPECT_EQ(titles(r.rec, pictures - 1), items(first, last));
    r.TapAt(kCloseX, kCloseY);
    ASSERT_TRUE(r.Wait());
    EXPECT_EQ(r.server.Targets("/books").size(), static_cast<size_t>(c.feedPages));
  }
}

TEST(Paging, AServerAskingForAPauseIsNotAskedAgainBeforeItEnds) {
  Rig r;
  std::atomic<int> asked{0};
  r.server.Xml("/opds", Feed("Cat", NavEntries(1, 20), "/p2"));
  r.server.Route("/p2", [&](const HttpRequest&) {
    if (++asked == 1) {
      HttpReply reply = StatusReply(429);
      reply.headers = {{"Retry-After", "30"}};
      return reply;
    }
    HttpReply reply;
    reply.body = Feed("Cat", NavEntries(21, 14));
    return reply;
  });
  r.Start({{"Cat", r.server.URL("/opds"), "", ""}});
  r.rec.WaitRefreshes(1);
  r.WaitNotes(kPageFetchedNote, 1);  // the read-ahead was refused
  r.TapAndWait(kNextX, kFooterY, 2);
  // On the last loaded page: the next one is asked for in the foreground,
  // refused here without a request while the pause lasts.
  r.TapAt(kNextX, kFooterY);
  r.clk->WaitTimer(700ms);
  r.clk->Advance(700ms);
  r.rec.WaitRefreshes(4);
  auto picture = r.rec.Picture(2);
  EXPECT_EQ(std::vector<Args>(picture.begin() + 1, picture.end() - 1),
            MessageLines("Error: loading more: fetch " + r.server.URL("/p2") +
                         ": the server asks to wait 30 s more"));
  EXPECT_EQ(asked.load(), 1);
  // Once the pause is over the page comes.
  r.gateClock->Advance(30s);
  // The fetched page fills up the partly filled page shown.
  r.TapAndWait(kNextX, kFooterY, 5);
  EXPECT_EQ(titles(r.rec, 4), items(15, 28));
  EXPECT_EQ(asked.load(), 2);
  r.TapAt(kCloseX, kCloseY);
  ASSERT_TRUE(r.Wait());
}

TEST(Paging, BackCancelsTheBackgroundFetchAndItsLateResultIsDropped) {
  Rig r;
  std::atomic<int> asked{0};
  r.server.Xml("/a", Feed("A", NavEntries(1, 20), "/a2"));
  r.server.Route("/a2", [&](const HttpRequest&) {
    HttpReply reply;
    reply.body = Feed("A", NavEntries(++asked == 1 ? 100 : 21, 14));
    reply.stall = asked == 1;
    return reply;
  });
  r.Start({{"A", r.server.URL("/a"), "", ""}, {"B", r.server.URL("/b"), "", ""}});
  r.rec.WaitRefreshes(1);
  r.TapAndWait(600, rowY(0), 2);
  r.server.server.WaitStalled(1);
  r.TapAndWait(kBackX, kFooterY, 3);
  // The cancelled request ends at once; what it got is never applied.
  r.WaitNotes(kPageFetchedNote, 1);
  r.server.server.ReleaseStalls();
  r.TapAndWait(600, rowY(0), 4);
  r.WaitNotes(kPageFetchedNote, 2);
  r.TapAndWait(kNextX, kFooterY, 5);
  r.TapAndWait(kNextX, kFooterY, 6);
  EXPECT_EQ(titles(r.rec, 5), items(15, 28));
  r.TapAt(kCloseX, kCloseY);
  ASSERT_TRUE(r.Wait());
  EXPECT_EQ(asked.load(), 2);
}

// Taps Next until "End of list" shows (at most `most` taps); how many taps
// moved on before it, or -1 when it never showed.
int nextUntilEnd(Rig& r, int most) {
  const Args endLine = Text(10, 824, 40, std::string(kEnglishText.EndOfFeed), 1216, 50);
  for (int moved = 0; moved < most; ++moved) {
    const size_t pictures = Recorder::Count(r.rec.Runs(), Args{"-s"});
    r.TapAndWait(kNextX, kFooterY, pictures + 1);
    auto shown = r.rec.Picture(pictures);
    if (shown.size() > 1 && shown[1] == endLine) {
      r.clk->WaitTimer(700ms);
      r.clk->Advance(700ms);
      r.rec.WaitRefreshes(pictures + 2);
      return moved;
    }
  }
  return -1;
}

// An endless feed whose entries carry 100 KiB titles: the level keeps a
// few KiB of each, so that many pages fit its memory budget, and past the
// budget it ends as if the feed had (no more requests, "End of list").
TEST(Paging, AnEndlessFeedOfHugeTextsEndsAtTheLevelsBudget) {
  Rig r;
  r.opts.levelBudgetBytes = 256 * 1024;
  r.server.Route("/e", [](const HttpRequest& req) {
    const int page = std::stoi(req.target.substr(req.target.find("page=") + 5));
    std::vector<FeedEntry> es = NavEntries(14 * page, 14);
    for (auto& e : es) e.title = std::string(100 * 1024, 'T') + e.title;
    HttpReply reply;
    reply.body = Feed("Endless", es, "/e?page=" + std::to_string(page + 1));
    return reply;
  });
  r.Start({{"Endless", r.server.URL("/e?page=1"), "", ""}});
  r.rec.WaitRefreshes(1);
  const int moved = nextUntilEnd(r, 40);
  const size_t asked = r.server.Targets("/e").size();
  // Uncut, the first page alone (1.4 MB) would have ended the level.
  EXPECT_GE(moved, 4);
  EXPECT_EQ(asked, static_cast<size_t>(moved) + 1);
  EXPECT_EQ(nextUntilEnd(r, 1), 0);
  r.TapAt(kCloseX, kCloseY);
  ASSERT_TRUE(r.Wait());
  EXPECT_EQ(r.server.Targets("/e").size(), asked);
}

// A next link back to a page the level has loaded ends the level, as the
// sync's walk ends: a page linking to itself, and two pages linking to each
// other, are each asked for once.
TEST(Paging, ANextLinkToALoadedPageEndsTheLevel) {
  struct Case {
    const char* name;
    std::string firstNext;
    int pages;
  } cases[] = {{"a page linking to itself", "/a", 1}, {"two pages in a cycle", "/b", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.server.Xml("/a", Feed("Cat", NavEntries(1, 14), c.firstNext));
    r.server.Xml("/b", Feed("Cat", NavEntries(15, 14), "/a"));
    r.Start({{"Cat", r.server.URL("/a"), "", ""}});
    r.rec.WaitRefreshes(1);
    EXPECT_EQ(nextUntilEnd(r, 5), c.pages - 1);
    const size_t last = Recorder::Count(r.rec.Runs(), Args{"-s"}) - 1;
    EXPECT_TRUE(drew(r.rec.Picture(last), std::to_string(c.pages) + "/" + std::to_string(c.pages)));
    r.TapAt(kCloseX, kCloseY);
    ASSERT_TRUE(r.Wait());
    EXPECT_EQ(r.server.Targets("/a").size(), 1u);
    EXPECT_EQ(r.server.Targets("/b").size(), c.pages == 2 ? 1u : 0u);
  }
}

// Nine books with covers: four downloads at a time, the picture only after
// all, the catalog's login only on its own origin, a dead cover asked once
// while its level is open, and the rest found in the cache the next time.
TEST(Covers, FetchedFourAtATimeWithTheCatalogsLoginAndCached) {
  Rig r;
  CatalogServer other;
  other.Route("/far.png", [](const HttpRequest&) {
    HttpReply reply;
    reply.body = PngHeader(60, 90);
    return reply;
  });
  std::vector<FeedEntry> books;
  for (int k = 1; k <= 9; ++k) {
    FeedEntry e =
        BookEntry("Book " + std::to_string(k), "urn:b:" + std::to_string(k),
                  "/b/" + std::to_string(k) + ".mobi", "/c/" + std::to_string(k) + ".png");
    if (k == 8) e.cover = other.URL("/far.png");
    if (k == 9) e.cover = "/c/dead.png";
    books.push_back(e);
  }
  for (int k = 1; k <= 7; ++k) {
    r.server.Route("/c/" + std::to_string(k) + ".png", [&](const HttpRequest&) {
      HttpReply reply;
      reply.body = PngHeader(600, 900);
      reply.stall = true;
      return reply;
    });
  }
  r.server.Xml("/a", Feed("A", books));
  r.Start({{"A", r.server.URL("/a"), "ann", "pw"}, {"B", r.server.URL("/b"), "", ""}});
  r.rec.WaitRefreshes(1);
  r.TapAt(600, rowY(0));
  r.server.server.WaitStalled(4);
  EXPECT_EQ(r.server.Targets("/c/").size(), 4u);
  r.server.server.ReleaseStalls();
  r.server.server.WaitStalled(7);
  r.server.server.ReleaseStalls();
  r.rec.WaitRefreshes(2);
  auto picture = r.rec.Picture(1);
  size_t images = 0;
  for (const auto& a : picture) images += a.at(0) == "-g";
  EXPECT_EQ(images, 8u);  // all but the dead one
  // A redraw does not ask the dead cover host again.
  r.TapAndWait(kIndicatorX, kFooterY, 3);
  EXPECT_EQ(r.server.Targets("/c/dead.png").size(), 1u);
  // Again from the catalog list: the covers come from the cache; only the
  // dead one is asked again, the level being a new one.
  r.TapAndWait(kBackX, kFooterY, 4);
  r.TapAndWait(600, rowY(0), 5);
  EXPECT_EQ(r.server.Targets("/c/dead.png").size(), 2u);
  r.TapAt(kCloseX, kCloseY);
  ASSERT_TRUE(r.Wait());

  for (const auto& req : r.server.server.Requests()) {
    if (req.Path().starts_with("/c/")) {
      EXPECT_EQ(req.Header("Authorization"), "Basic YW5uOnB3");
    }
  }
  EXPECT_EQ(r.server.Targets("/c/").size(), 9u);  // 7 pictures once, the dead one twice
  auto far = other.server.Requests();
  ASSERT_EQ(far.size(), 1u);
  EXPECT_EQ(far[0].Header("Authorization"), "");
}

// The next page's covers load in the background after the picture; the
// way out cancels that batch and waits for it, so that its last lines
// reach the log before it closes.
TEST(Covers, TheBackgroundBatchIsCancelledAndWaitedForOnTheWayOut) {
  Rig r;
  std::vector<FeedEntry> books;
  for (int k = 1; k <= 18; ++k) {
    books.push_back(BookEntry("Book " + std::to_string(k), "urn:b:" + std::to_string(k),
                              "/b/" + std::to_string(k) + ".mobi",
                              "/c/" + std::to_string(k) + ".png"));
    r.server.Route("/c/" + std::to_string(k) + ".png", [k](const HttpRequest&) {
      HttpReply reply;
      reply.body = PngHeader(600, 900);
      reply.stall = k > 9;  // the second page's covers hang
      return reply;
    });
  }
  r.server.Xml("/a", Feed("A", books));
  r.Start({{"A", r.server.URL("/a"), "", ""}});
  r.rec.WaitRefreshes(1);
  r.server.server.WaitStalled(4);
  r.TapAt(kCloseX, kCloseY);
  ASSERT_TRUE(r.Wait());
  auto log = r.LogLines();
  auto quit = std::find(log.begin(), log.end(), "clean exit: quit tapped");
  ASSERT_NE(quit, log.end());
  std::vector<std::string> after(quit + 1, log.end());
  ASSERT_EQ(after.size(), 9u);
  for (const auto& line : after) {
    EXPECT_TRUE(line.starts_with("prefetch: cover urn:b:")) << line;
  }
  EXPECT_EQ(r.server.Targets("/c/").size(), 13u);  // 9, then 4 of the next page
}

}  // namespace
}  // namespace opds::browser::testing
