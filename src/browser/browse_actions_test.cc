// The format dialog, search and screenshots through the real browse: taps
// into its queue, a loopback catalog, the recorded drawing commands and the
// clock in the test's hand.
#include <gtest/gtest.h>
#include <png.h>

#include "browser/browser_rig.h"
#include "browser/search_prompt.h"
#include "browser/strings.h"
#include "catalog/format.h"
#include "library/name.h"
#include "library/record.h"
#include "ui/dialog_layout.h"
#include "ui/keyboard.h"

namespace opds::browser::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kCloseX = 1160, kCloseY = 50;
constexpr int kFooterY = 1590;
constexpr int kSearchX = 1100;
int rowY(int i) { return 120 + 101 * i + 50; }

const ui::Layout kLayout = ui::NewLayout(1236, 1648);

Args Inverted(int x, int y, int px, const std::string& text, int maxW, int maxH) {
  Args a = Text(x, y, px, text, maxW, maxH);
  a.insert(a.begin() + 3, "-h");
  return a;
}
std::string Region(const ui::Rect& r) {
  return Sprintf("top=%d,left=%d,width=%d,height=%d", r.Y, r.X, r.W, r.H);
}
// A button label as the dialog draws it.
Args Label(const ui::Rect& b, const std::string& text, bool inverted = false) {
  const int off = (b.H - 40) / 2;
  return inverted ? Inverted(b.X + 10, b.Y + off, 40, text, b.W - 20, b.H - off)
                  : Text(b.X + 10, b.Y + off, 40, text, b.W - 20, b.H - off);
}
bool Has(const std::vector<Args>& runs, const Args& want) {
  return std::find(runs.begin(), runs.end(), want) != runs.end();
}
// The centre of grid tile i.
std::pair<int, int> Tile(int i) {
  ui::Rect c = kLayout.CellRects[i];
  return {c.X + c.W / 2, c.Y + c.H / 2};
}

struct Link {
  std::string href, type;
  int64_t length = 0;
};
// A feed of one book with the given acquisition links.
std::string BookFeed(const std::vector<Link>& links, const std::string& extra = "") {
  std::string x =
      "<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>Shelf</title>" + extra +
      "<entry><title>Dune</title><id>urn:dune</id><author><name>Frank Herbert</name></author>";
  for (const Link& l : links) {
    x += "<link rel=\"http://opds-spec.org/acquisition\" href=\"" + l.href + "\" type=\"" + l.type +
         "\"" + (l.length > 0 ? " length=\"" + std::to_string(l.length) + "\"" : "") + "/>";
  }
  return x + "</entry></feed>";
}
const char* kMobi = "application/x-mobipocket-ebook";
const char* kEpub = "application/epub+zip";
const char* kAzw3 = "application/vnd.amazon.ebook";
const char* kPdf = "application/pdf";

// A rig whose books go under its folder, with the lone catalog open.
struct BookRig : Rig {
  explicit BookRig(const std::string& feed, std::string user = "", std::string pass = "") {
    static_cast<device::Noop&>(dev) = device::Noop(dir + "/books");
    server.Xml("/opds", feed);
    Start({{"Home", server.URL("/opds"), std::move(user), std::move(pass)}});
    rec.WaitRefreshes(1);
  }
  void OpenBook(size_t refreshes) {
    auto [x, y] = Tile(0);
    TapAndWait(x, y, refreshes);
  }
  std::string BookFile(const std::string& name) { return dir + "/books/documents/" + name; }
};

TEST(FormatDialog, OffersEachKindleFormatOnceWithItsState) {
  struct Case {
    const char* name;
    std::vector<Link> links;
    std::vector<std::pair<std::string, bool>> rows;  // label, inverted
    const char* present = nullptr;                   // a book file already there
  } cases[] = {
      {"EPUB is hidden", {{"/b.epub", kEpub}, {"/b.mobi", kMobi}}, {{"Download MOBI", true}}},
      {"one row per format, the first link of each, with its size",
       {{"/a.azw3", kAzw3, 1572864}, {"/b.azw3", kAzw3}, {"/c.pdf", kPdf}, {"/d", ""}},
       {{"Download AZW3 (1.5 MB)", true}, {"Download PDF", true}, {"Download BIN", true}}},
      {"a format already on the device",
       {{"/b.mobi", kMobi, 4}, {"/b.pdf", kPdf}},
       {{"On Kindle ✓", false}, {"Download PDF", true}},
       "Frank Herbert - Dune.mobi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BookRig r(BookFeed(c.links));
    if (c.present) {
      std::filesystem::create_directories(r.dir + "/books/documents");
      std::ofstream(r.BookFile(c.present)) << "book";
    }
    r.OpenBook(2);
    ui::DialogRects d = ui::DialogLayout(kLayout, static_cast<int>(c.rows.size()), false);
    auto picture = r.rec.Picture(1);
    // The title and credits boxes, exactly as high as their text, grow by a
    // quarter of it for the descenders; nothing moves.
    EXPECT_EQ(d.Title, (ui::Rect{477, 124, 635, 40}));
    EXPECT_EQ(d.Author, (ui::Rect{477, 174, 635, 32}));
    EXPECT_TRUE(Has(picture, Text(477, 124, 40, "Dune", 635, 50)));
    EXPECT_TRUE(Has(picture, Text(477, 174, 32, "Frank Herbert", 635, 40)));
    for (size_t i = 0; i < c.rows.size(); ++i) {
      SCOPED_TRACE(c.rows[i].first);
      EXPECT_TRUE(Has(picture, Label(d.Buttons[i], c.rows[i].first, c.rows[i].second)));
    }
    EXPECT_TRUE(Has(picture, Label(d.Close, "Close")));
    // A tap in the box off the buttons does nothing, nor does one on a
    // present row; the close button closes.
    size_t pictures = 2;
    std::vector<ui::Rect> idle = {d.Title};
    if (c.present) idle.push_back(d.Buttons[0]);
    for (const ui::Rect& at : idle) {
      r.TapAndWait(at.X + 20, at.Y + 20, ++pictures);
      EXPECT_EQ(r.rec.Picture(pictures - 1), picture);
    }
    r.TapAndWait(d.Close.X + 20, d.Close.Y + 20, ++pictures);
    EXPECT_FALSE(Has(r.rec.Picture(pictures - 1), Label(d.Close, "Close")));
    r.TapAt(kCloseX, kCloseY);
    ASSERT_TRUE(r.Wait());
    EXPECT_EQ(r.server.Targets(), std::vector<std::string>{"/opds"});  // nothing downloaded
  }
}

TEST(FormatDialog, EpubOnlyShowsTheMessageAndAnyTapCloses) {
  BookRig r(BookFeed({{"/b.epub", kEpub}}));
  r.OpenBook(2);
  ui::DialogRects d = ui::DialogLayout(kLayout, 0, false);
  EXPECT_TRUE(
      Has(r.rec.Picture(1), Text(d.Message.X, d.Message.Y, 40,
                                 "This book is EPUB only, which the Kindle reader can't open.",
                                 d.Message.W, d.Message.H)));
  r.TapAndWait(d.Message.X + 20, d.Message.Y + 20, 3);
  EXPECT_FALSE(Has(r.rec.Picture(2), Label(d.Close, "Close")));
  r.TapAt(kCloseX, kCloseY);
  ASSERT_TRUE(r.Wait());
}

// The progress labels of one download: the commands drawn on the button
// between two pictures, as text.
std::vector<std::string> ButtonLabels(const std::vector<Args>& runs, const ui::Rect& b) {
  std::vector<std::string> out;
  for (size_t i = 0; i + 2 < runs.size(); ++i) {
    if (runs[i] != Args{"-k", Region(b), "-b"}) continue;
    out.push_back(runs[i + 1].back());
    EXPECT_EQ(runs[i + 2], (Args{"-s", Region(b), "-W", "A2"}));
  }
  return out;
}

TEST(FormatDialog, DownloadFailsThenResumesWithThrottledProgressAndIsPresentAfter) {
  const std::string book(1 << 20, 'b');
  opds::testing::FileRoutes files;
  files.Set("/dune.mobi", {book, kMobi, "\"v1\"", ""});
  std::atomic<int> calls{0};
  BookRig r(BookFeed({{"/dune.mobi", kMobi, static_cast<int64_t>(book.size())}}), "ann", "pw");
  r.server.Route("/dune.mobi", [&](const opds::testing::HttpRequest& req) {
    if (calls++ == 0) {
      opds::testing::HttpReply cut = files.Serve(req);
      cut.cut_after = 300000;
      return cut;
    }
    return files.Serve(req);
  });
  r.OpenBook(2);
  ui::Rect b = ui::DialogLayout(kLayout, 1, false).Buttons[0];

  r.TapAndWait(b.X + 20, b.Y + 20, 3);
  EXPECT_TRUE(Has(r.rec.Picture(2), Label(b, "Download failed, tap to retry")));
  // The cut attempt shows its progress before its end, however soon the
  // cut came.
  auto firstTry = ButtonLabels(r.rec.Runs(), b);
  ASSERT_GE(firstTry.size(), 3u);
  EXPECT_EQ(firstTry.front(), "Starting download…");
  for (size_t i = 1; i + 1 < firstTry.size(); ++i) {
    EXPECT_TRUE(firstTry[i].starts_with("Downloading… ")) << firstTry[i];
  }
  EXPECT_EQ(firstTry.back(), "Download failed, tap to retry");

  r.rec.Reset();
  r.TapAndWait(b.X + 20, b.Y + 20, 1);
  EXPECT_TRUE(Has(r.rec.Picture(0), Label(b, "✓ Downloaded, now in your Kindle library")));
  auto labels = ButtonLabels(r.rec.Runs(), b);
  ASSERT_GE(labels.size(), 3u);
  EXPECT_EQ(labels.front(), "Starting download…");
  EXPECT_EQ(labels.back(), "✓ Downloaded, now in your Kindle library");
  // The clock stands still: after the first, a label is drawn only when the
  // percentage moved by 5 points; the resumed bytes count from the start.
  int last = -100;
  for (size_t i = 1; i + 1 < labels.size(); ++i) {
    SCOPED_TRACE(labels[i]);
    ASSERT_TRUE(labels[i].starts_with("Downloading… "));
    int pct = std::stoi(labels[i].substr(std::string("Downloading… ").size()));
    EXPECT_GE(pct, 28);  // 300000 of 1048576 were staged
    EXPECT_GE(pct - last, 5);
    last = pct;
  }
  EXPECT_LE(labels.size(), 2u + 20u);

  auto requests = r.server.server.Requests();
  std::vector<opds::testing::HttpRequest> bookRequests;
  for (auto& q : requests) {
    if (q.Path() == "/dune.mobi") bookRequests.push_back(q);
  }
  ASSERT_EQ(bookRequests.size(), 2u);
  EXPECT_EQ(bookRequests[1].Header("Range"), "bytes=300000-");
  EXPECT_EQ(bookRequests[1].Header("Authorization"), "Basic YW5uOnB3");
  EXPECT_EQ(std::filesystem::file_size(r.BookFile("Frank Herbert - Dune.mobi")), book.size());

  // Closed and opened again: the book is on the device.
  ui::DialogRects d = ui::DialogLayout(kLayout, 1, false);
  r.TapAndWait(d.Close.X + 20, d.Close.Y + 20, 2);
  r.OpenBook(3);
  EXPECT_TRUE(Has(r.rec.Picture(2), Label(b, "On Kindle ✓")));
  r.TapAndWait(d.Close.X + 20, d.Close.Y + 20, 4);
  r.TapAt(kCloseX, kCloseY);
  ASSERT_TRUE(r.Wait());
}

// A download that stalls: a tap on its row calls it off and the row offers
// a retry; the staged bytes stay, and the retry resumes from them. When
// that stalls too, Close calls it off and closes the dialog.
TEST(FormatDialog, ATapOnTheRowOrCloseCallsOffAStalledDownload) {
  const std::string book(1 << 20, 'b');
  opds::testing::FileRoutes files;
  files.Set("/dune.mobi", {book, kMobi, "\"v1\"", ""});
  BookRig r(BookFeed({{"/dune.mobi", kMobi, static_cast<int64_t>(book.size())}}));
  std::atomic<int> calls{0};
  r.server.Route("/dune.mobi", [&](const opds::testing::HttpRequest& req) {
    opds::testing::HttpReply stalled = files.Serve(req);
    stalled.cut_after = calls++ == 0 ? 300000 : 100000;
    stalled.stall = true;
    return stalled;
  });
  const std::string part = r.BookFile("Frank Herbert - Dune.mobi") + ".part";
  auto progressShown = [&] {
    r.rec.WaitFor([](const std::vector<Args>& runs) {
      for (const auto& a : runs) {
        if (a.size() > 3 && a[0] == "-t" && a.back().starts_with("Downloading… ")) return true;
      }
      return false;
    });
  };
  r.OpenBook(2);
  ui::DialogRects d = ui::DialogLayout(kLayout, 1, false);
  const ui::Rect b = d.Buttons[0];

  r.rec.Reset();
  r.TapAt(b.X + 20, b.Y + 20);
  r.server.server.WaitStalled(1);
  progressShown();
  r.TapAndWait(b.X + 20, b.Y + 20, 1);
  EXPECT_TRUE(Has(r.rec.Picture(0), Label(b, "Download failed, tap to retry")));
  EXPECT_EQ(ButtonLabels(r.rec.Runs(), b).back(), "Download failed, tap to retry");
  const auto staged = std::filesystem::file_size(part);
  EXPECT_GT(staged, 0u);

  r.rec.Reset();
  r.TapAt(b.X + 20, b.Y + 20);
  r.server.server.WaitStalled(2);
  progressShown();
  r.TapAndWait(d.Close.X + 20, d.Close.Y + 20, 1);
  // The list again: the dialog closed at once, its button left as it was.
  EXPECT_FALSE(Has(r.rec.Picture(0), Label(d.Close, "Close")));
  EXPECT_TRUE(ButtonLabels(r.rec.Runs(), b).back().starts_with("Downloading… "));
  EXPECT_GT(std::filesystem::file_size(part), staged);
  r.TapAt(kCloseX, kCloseY);
  ASSERT_TRUE(r.Wait());

  std::vector<std::string> ranges;
  for (const auto& q : r.server.server.Requests()) {
    if (q.Path() == "/dune.mobi") ranges.push_back(q.Header("Range"));
  }
  EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=" + std::to_string(staged) + "-"}));
  auto log = r.LogLines();
  EXPECT_EQ(
      std::count(log.begin(), log.end(), "download: Dune (mobi): cancelled, staged bytes kept"), 2);
}

// Books the sync stored carry the mark: in the format the sync prefers,
// EPUB included, judged by the record of downloads as the sync judges it.
TEST(FormatDialog, ABookTheSyncStoredAsEpubIsMarkedInTheGrid) {
  Rig r;
  static_cast<device::Noop&>(r.dev) = device::Noop(r.dir + "/books");
  const std::string feed = BookFeed({{"/dune.epub", kEpub, 5000}, {"/dune.txt", "text/plain"}});
  r.server.Xml("/opds", feed);
  auto parsed = catalog::Parse(feed, r.server.URL("/opds"));
  ASSERT_TRUE(parsed);
  const catalog::Entry& entry = (*parsed)->Entries.at(0);
  auto link = catalog::PreferredFormat(entry);
  ASSERT_TRUE(link);
  ASSERT_EQ(catalog::Format(*link), "epub");
  // As the sync leaves it: a file of another size than stated, recorded.
  const library::CatalogRef home{"Home", r.server.URL("/opds")};
  auto dest = library::resolveLink(r.dev, home, entry, *link);
  ASSERT_TRUE(dest);
  std::filesystem::create_directories(std::filesystem::path(dest->path).parent_path());
  std::ofstream(dest->path) << "a book rewritten by the server";
  ASSERT_TRUE(library::recordDownload(r.dev, home, entry, *link, "epub", dest->path));
  r.Start({{"Home", r.server.URL("/opds"), "", ""}});
  r.rec.WaitRefreshes(1);
  EXPECT_TRUE(Has(r.rec.Picture(0), Text(376, 489, 40, "\u2713", 0, 50)));
  EXPECT_TRUE(Has(r.rec.Picture(0), Text(12, 489, 40, "Dune", 354, 50)));
  // The dialog offers the text file, not on the device.
  r.TapAndWait(Tile(0).first, Tile(0).second, 2);
  ui::DialogRects d = ui::DialogLayout(kLayout, 1, false);
  EXPECT_TRUE(Has(r.rec.Picture(1), Label(d.Buttons[0], "Download TXT", true)));
  r.TapAndWait(5, 5, 3);  // outside the dialog's box: closes it
  r.TapAt(kCloseX, kCloseY);
  ASSERT_TRUE(r.Wait());
}

// A metalink beside the book, and a description or wrapper alone, are no
// formats to offer.
TEST(FormatDialog, DescriptionsAndIndirectWrappersAreNotOffered) {
  {
    SCOPED_TRACE("a metalink beside the book");
    BookRig r(BookFeed({{"/dune.mobi.meta4", "application/metalink4+xml"},
                        {"/dune.torrent", "application/x-bittorrent"},
                        {"/dune.mobi", kMobi}}));
    r.OpenBook(2);
    ui::DialogRects d = ui::DialogLayout(kLayout, 1, false);
    EXPECT_TRUE(Has(r.rec.Picture(1), Label(d.Buttons[0], "Download MOBI", true)));
    r.TapAndWait(5, 5, 3);
    r.TapAt(kCloseX, kCloseY);
    ASSERT_TRUE(r.Wait());
  }
  {
    SCOPED_TRACE("only a metalink");
    BookRig r(BookFeed({{"/wiki.zim.meta4", "application/x-zim"}}));
    r.TapAt(Tile(0).first, Tile(0).second);
    r.clk->WaitTimer(700ms);
    r.clk->Advance(700ms);
    r.rec.WaitRefreshes(3);
    auto picture = r.rec.Picture(1);
    EXPECT_EQ(std::vector<Args>(picture.begin() + 1, picture.end() - 1),
              MessageLines("Error: Dune: no downloadable link"));
    r.TapAt(kCloseX, kCloseY);
    ASSERT_TRUE(r.Wait());
    EXPECT_EQ(r.server.Targets(), std::vector<std::string>{"/opds"});
  }
}

TEST(FormatDialog, AFailedReindexAsksToReplugAndIsLogged) {
  BookRig r(BookFeed({{"/dune.mobi", kMobi}}));
  r.dev.reindex = [] { return Status(Unexpected(Error("lipc: no such service"))); };
  r.server.Route("/dune.mobi", [](const auto&) {
    opds::testing::HttpReply reply;
    reply.body = "book";
    return reply;
  });
  r.OpenBook(2);
  ui::Rect b = ui::DialogLayout(kLayout, 1, false).Buttons[0];
  r.TapAndWait(b.X + 20, b.Y + 20, 3);
  EXPECT_TRUE(Has(r.rec.Picture(2), Label(b, "✓ Downloaded, replug USB to refresh the library")));
  r.TapAndWait(5, 5, 4);  // outside the dialog's box: closes it
  r.TapAt(kCloseX, kCloseY);
  ASSERT_TRUE(r.Wait());
  auto log = r.LogLines();
  EXPECT_NE(
      std::find(log.begin(), log.end(), "download: Dune: reindex failed: lipc: no such service"),
      log.end());
}

// --- search ---

// A catalog with a search description, a level without one below it, and
// a search that answers by query.
struct SearchRig : Rig {
  SearchRig() {
    server.Xml("/opds",
               "<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>Shelf</title>"
               "<link rel=\"search\" href=\"/os.xml\" "
               "type=\"application/opensearchdescription+xml\"/>"
               "<entry><title>Fiction</title><id>urn:f</id><link rel=\"subsection\" href=\"/f\" "
               "type=\"application/atom+xml;profile=opds-catalog;kind=navigation\"/></entry>"
               "</feed>");
    server.Xml("/f", Feed("Fiction", NavEntries(1, 2)));
    server.Route("/os.xml", [this](const auto&) {
      opds::testing::HttpReply r;
      r.body =
          "<OpenSearchDescription xmlns=\"http://a9.com/-/spec/opensearch/1.1/\"><Url "
          "type=\"application/atom+xml\" template=\"" +
          server.URL("/s?q={searchTerms}") + "\"/></OpenSearchDescription>";
      return r;
    });
    server.Route("/s", [](const opds::testing::HttpRequest& req) {
      if (req.target == "/s?q=err") return StatusReply(500);
      if (req.target == "/s?q=qq") {
        // As calibre answers a search without hits.
        opds::testing::HttpReply r;
        r.status = 404;
        r.headers = {{"Content-Type", "text/plain"}};
        r.body = "No books found";
        return r;
      }
      if (req.target == "/s?q=dune") {
        opds::testing::HttpReply r;
        r.body = BookFeed({{"/dune.mobi", kMobi}});
        return r;
      }
      if (req.target == "/s?q=War%201") {
        opds::testing::HttpReply r;
        r.body = Feed("Results", NavEntries(7, 2));
        return r;
      }
      opds::testing::HttpReply r;
      r.body = Feed("Results", {});
      return r;
    });
  }
  // Taps a key of the prompt's keyboard and lets its 60 ms flash pass.
  void Key(const std::string& label, int layer = 0) {
    ui::Keyboard kb = ui::NewKeyboard(1236, 1648, 998);
    for (int i = 0; i < layer; ++i) kb.NextLayer();
    for (const ui::Key& k : kb.Keys()) {
      if (k.Label != label) continue;
      TapAt(k.Rect.X + k.Rect.W / 2, k.Rect.Y + k.Rect.H / 2);
      clk->WaitTimer(60ms);
      clk->Advance(60ms);
      return;
    }
    FAIL() << "no key " << label;
  }
  void Type(const std::string& keys) {
    for (char c : keys) Key(std::string(1, c));
  }
  // Waits until the prompt has been shown n times in all, its full refresh
  // included.
  void WaitPrompts(size_t n) {
    const Args title = Text(10, 34, 52, "Search", 1216, 62);
    rec.WaitFor([&](const std::vector<Args>& runs) {
      if (Recorder::Count(runs, title) < n) return false;
      auto last = std::find(runs.rbegin(), runs.rend(), title);
      return std::find(runs.rbegin(), last, Args{"-s"}) != last;
    });
  }
  void WaitLine(const std::string& text) {
    rec.WaitFor([&](const std::vector<Args>& runs) {
      for (const Args& line : MessageLines(text)) {
        if (!Has(runs, line)) return false;
      }
      return true;
    });
  }
  // The error or no-results line: 700 ms on the clock, then the prompt.
  void PassLine(const std::string& text, size_t prompts) {
    WaitLine(text);
    clk->WaitTimer(700ms);
    clk->Advance(700ms);
    WaitPrompts(prompts);
  }
  void OpenPrompt(size_t prompts) {
    TapAt(kSearchX, kFooterY);
    WaitPrompts(prompts);
  }
  std::vector<std::string> Fields() {
    std::vector<std::string> out;
    for (const Args& a : rec.Runs()) {
      if (a.size() == 4 && a[1].find(",left=10,top=145,") != std::string::npos) out.push_back(a[3]);
    }
    return out;
  }
};

TEST(Search, TypedKeyByKeyOnEveryLayerWithNoResultsErrorsAndACachedDescription) {
  SearchRig r;
  r.Start({{"Home", r.server.URL("/opds"), "", ""}});
  r.rec.WaitRefreshes(1);
  r.TapAndWait(600, rowY(0), 2);  // Fiction: no search link of its own

  r.OpenPrompt(1);
  r.Type("zz");
  r.Key("Search");
  r.PassLine("No results", 2);
  EXPECT_EQ(r.Fields().back(), "zz_");  // the prompt is back with the query

  r.Key("Clear");
  r.Type("err");
  r.Key("Search");
  r.PassLine("Error: err: fetch " + r.server.URL("/s?q=err") + ": 500 Internal Server Error", 3);

  r.Key("Clear");
  r.Key("ABC");
  r.Key("W", 1);
  r.Key("123", 1);
  r.Key("abc", 2);
  r.Type("ar");
  r.Key("Space");
  r.Key("ABC");
  r.Key("123", 1);
  r.Key("1", 2);
  r.Key("Del", 2);
  r.Key("1", 2);
  r.Key("Search", 2);
  r.rec.WaitFor([&](const std::vector<Args>& runs) {
    return Has(runs, Text(10, 34, 52, "Search: War 1", 596, 62));
  });
  auto fields = r.Fields();
  EXPECT_EQ(
      std::vector<std::string>(fields.end() - 8, fields.end()),
      (std::vector<std::string>{"_", "W_", "Wa_", "War_", "War _", "War 1_", "War _", "War 1_"}));

  // The results level has no search link: the enclosing one's description
  // serves again, from the cache. A 404 answer means no results.
  r.OpenPrompt(4);
  r.Type("qq");
  r.Key("Search");
  r.PassLine("No results", 5);
  r.Key("Cancel");
  r.rec.WaitFor([&](const std::vector<Args>& runs) {
    return Recorder::Count(runs, Text(10, 34, 52, "Search: War 1", 596, 62)) >= 2;
  });
  r.TapAt(kCloseX, kCloseY);
  ASSERT_TRUE(r.Wait());
  EXPECT_EQ(r.server.Targets("/os.xml").size(), 1u);
  EXPECT_EQ(r.server.Targets("/s"),
            (std::vector<std::string>{"/s?q=zz", "/s?q=err", "/s?q=War%201", "/s?q=qq"}));
}

// The whole way: find a book by search, open it, download it with its
// progress label, and see it on the device when it is opened again.
TEST(Search, FoundBookIsDownloadedAndThenShownAsPresent) {
  SearchRig r;
  static_cast<device::Noop&>(r.dev) = device::Noop(r.dir + "/books");
  r.server.Route("/dune.mobi", [](const auto&) {
    opds::testing::HttpReply reply;
    reply.body = std::string(200000, 'd');
    return reply;
  });
  r.Start({{"Home", r.server.URL("/opds"), "", ""}});
  r.rec.WaitRefreshes(1);
  r.OpenPrompt(1);
  r.Type("dune");
  r.Key("Search");
  // The results level, refreshed.
  const Args header = Text(10, 34, 52, "Search: dune", 596, 62);
  r.rec.WaitFor([&](const std::vector<Args>& runs) {
    auto at = std::find(runs.rbegin(), runs.rend(), header);
    return at != runs.rend() && std::find(runs.rbegin(), at, Args{"-s"}) != at;
  });
  size_t pictures = Recorder::Count(r.rec.Runs(), Args{"-s"});
  auto [x, y] = Tile(0);
  r.TapAndWait(x, y, ++pictures);
  ui::DialogRects d = ui::DialogLayout(kLayout, 1, false);
  EXPECT_TRUE(Has(r.rec.Picture(pictures - 1), Label(d.Buttons[0], "Download MOBI", true)));
  r.rec.Reset();
  r.TapAndWait(d.Buttons[0].X + 20, d.Buttons[0].Y + 20, 1);
  auto labels = ButtonLabels(r.rec.Runs(), d.Buttons[0]);
  ASSERT_GE(labels.size(), 3u);
  EXPECT_EQ(labels.front(), "Starting download…");
  EXPECT_TRUE(labels[1].starts_with("Downloading… ")) << labels[1];
  EXPECT_TRUE(
      Has(r.rec.Picture(0), Label(d.Buttons[0], "✓ Downloaded, now in your Kindle library")));
  r.TapAndWait(d.Close.X + 20, d.Close.Y + 20, 2);
  r.TapAndWait(x, y, 3);
  EXPECT_TRUE(Has(r.rec.Picture(2), Label(d.Buttons[0], "On Kindle ✓")));
  r.TapAndWait(d.Close.X + 20, d.Close.Y + 20, 4);
  r.TapAt(kCloseX, kCloseY);
  ASSERT_TRUE(r.Wait());
}

// A pressed key's dark box ends where the key does: the caption is centred,
// so the box is what is left of the key from the caption on.
TEST(Search, AFlashedKeysBoxEndsWithItsKey) {
  SearchRig r;
  r.Start({{"A", r.server.URL("/a"), "", ""}, {"B", r.server.URL("/b"), "", ""}});
  r.rec.WaitRefreshes(1);
  r.OpenPrompt(1);
  r.rec.Reset();
  r.Key("r");  // the key at x 372 to 496 on row 1 (y 998 to 1128)
  r.rec.WaitFor([](const std::vector<Args>& runs) { return runs.size() >= 6; });
  const std::string key = "top=998,left=372,width=124,height=130";
  auto flash = r.rec.Runs();
  flash.resize(6);  // the field's redraw follows
  EXPECT_EQ(flash, (std::vector<Args>{{"-k", key, "-b"},
                                      Inverted(422, 1043, 40, "r", 74, 50),
                                      {"-s", key, "-W", "A2"},
                                      {"-k", key, "-b"},
                                      Text(422, 1043, 40, "r", 74, 50),
                                      {"-s", key, "-W", "A2"}}));
  EXPECT_EQ(1236 - 422 - 74, 1236 - 496);  // the box's right margin is the key's
  const size_t refreshes = Recorder::Count(r.rec.Runs(), Args{"-s"});
  r.Key("Cancel");
  r.rec.WaitRefreshes(refreshes + 2);  // the prompt's own, then the list's
  r.TapAt(kCloseX, kCloseY);
  ASSERT_TRUE(r.Wait());
}

TEST(Search, ACatalogListWithoutSearchSaysSoAndCancelReturns) {
  SearchRig r;
  r.Start({{"A", r.server.URL("/a"), "", ""}, {"B", r.server.URL("/b"), "", ""}});
  r.rec.WaitRefreshes(1);
  r.OpenPrompt(1);
  r.Type("a");
  r.Key("Search");
  r.PassLine("Error: this catalog does not support search", 2);
  size_t refreshes = Recorder::Count(r.rec.Runs(), Args{"-s"});
  r.Key("Cancel");
  r.rec.WaitRefreshes(refreshes + 2);  // the prompt's own, then the list's
  r.TapAt(kCloseX, kCloseY);
  ASSERT_TRUE(r.Wait());
  EXPECT_TRUE(r.server.Targets().empty());
}

TEST(Search, ThePromptKeepsTheBrowsersExits) {
  {
    SCOPED_TRACE("ten idle minutes");
    SearchRig r;
    r.Start({});
    r.rec.WaitRefreshes(1);
    r.OpenPrompt(1);
    r.Key("a");
    // Counted from the last key: the clock stands at 60 ms.
    r.clk->WaitDue(600s + 60ms);
    r.clk->Advance(600s);
    ASSERT_TRUE(r.Wait());
    EXPECT_EQ(r.LogLines().back(), "clean exit: idle timeout");
    auto runs = r.rec.Runs();
    EXPECT_EQ(runs[runs.size() - 2],
              Text(10, 824, 40, std::string(kEnglishText.IdleQuitMessage), 1216, 50));
  }
  {
    SCOPED_TRACE("end of touch input");
    SearchRig r;
    r.Start({});
    r.rec.WaitRefreshes(1);
    r.OpenPrompt(1);
    close(r.touchWriter);
    r.touchWriter = -1;
    ASSERT_TRUE(r.Wait());
    EXPECT_EQ(r.dev.stops, 1);
  }
}

// --- screenshots ---

std::vector<uint8_t> DecodeGray(const std::string& path, int* w, int* h) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
  image.format = PNG_FORMAT_GRAY;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {};
  *w = static_cast<int>(image.width);
  *h = static_cast<int>(image.height);
  return pixels;
}

TEST(Screenshot, ATitleBarTapSavesTheVisiblePixelsAndKeepsTheFiveNewest) {
  Rig r;
  // 20 x 10 visible, rows of 24 bytes: the last 4 of each row are not shown.
  std::ofstream(r.dir + "/fb_modes") << "U:20x10p-0\n";
  std::ofstream(r.dir + "/fb_virtual") << "24,20\n";
  std::string fb;
  for (int y = 0; y < 10; ++y) {
    for (int x = 0; x < 24; ++x) fb += static_cast<char>(x < 20 ? y * 20 + x : 255);
  }
  std::ofstream(r.dir + "/fb0", std::ios::binary) << fb;
  r.opts.fbDevice = r.dir + "/fb0";
  r.opts.fbModesPath = r.dir + "/fb_modes";
  r.opts.fbVirtualSizePath = r.dir + "/fb_virtual";
  r.opts.screenshotDir = r.dir + "/shots";
  std::filesystem::create_directories(r.dir + "/shots");
  for (int t = 100; t <= 600; t += 100) {
    std::ofstream(r.dir + "/shots/screen-" + std::to_string(t) + ".png") << "old";
  }
  r.Start({});
  r.rec.WaitRefreshes(1);
  r.TapAndWait(300, 50, 3);  // the status line, then the redraw
  r.TapAt(kCloseX, kCloseY);
  ASSERT_TRUE(r.Wait());

  const std::string name = "screen-1700000000.png";
  EXPECT_EQ(r.rec.Picture(1),
            (std::vector<Args>{
                {"-c", "-b"}, Text(10, 824, 40, "Screenshot saved: " + name, 1216, 50), {"-s"}}));
  auto log = r.LogLines();
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "screenshot: saved " + r.dir + "/shots/" + name + " (20x10)"),
            log.end());
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(r.dir + "/shots")) {
    left.push_back(e.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"screen-1700000000.png", "screen-300.png",
                                            "screen-400.png", "screen-500.png", "screen-600.png"}));
  int w = 0, h = 0;
  std::vector<uint8_t> pixels = DecodeGray(r.dir + "/shots/" + name, &w, &h);
  ASSERT_EQ(w, 20);
  ASSERT_EQ(h, 10);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(pixels[i], i) << i;
}

TEST(Screenshot, AFailedCaptureIsLoggedAndShowsNothing) {
  Rig r;
  r.opts.fbDevice = r.dir + "/no-fb";
  r.opts.fbModesPath = r.dir + "/none";
  r.opts.fbVirtualSizePath = r.dir + "/none";
  r.Start({});
  r.rec.WaitRefreshes(1);
  r.TapAndWait(300, 50, 2);
  r.TapAt(kCloseX, kCloseY);
  ASSERT_TRUE(r.Wait());
  auto log = r.LogLines();
  EXPECT_NE(
      std::find(log.begin(), log.end(),
                "screenshot: capture failed: open " + r.dir + "/no-fb: no such file or directory"),
      log.end());
}

}  // namespace
}  // namespace opds::browser::testing
