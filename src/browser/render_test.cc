// Drawing on a 1236 x 1648 panel: the worked positions of the title bar,
// rows, tiles, marks and footer, from the painter and the list view.
#include <gtest/gtest.h>

#include "browser/browser_rig.h"
#include "browser/fit.h"
#include "library/name.h"

namespace opds::browser::testing {
namespace {

// A JPEG's first bytes up to its frame header: w x h pixels.
std::string JpegHeader(int w, int h) {
  std::string s = "\xFF\xD8\xFF\xE0";
  s += std::string("\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 16);
  s += "\xFF\xC0";
  s += std::string("\x00\x11\x08", 3);
  // Height goes in before width, each as two bytes with the high byte first.
  for (int v : {h, w}) {
    s += static_cast<char>(v >> 8);
    s += static_cast<char>(v & 0xff);
  }
  s += std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10);
  s += "\xFF\xD9";
  return s;
}

// The drawing parts with a recording screen, a log and a device folder.
class Drawing : public ::testing::Test {
 protected:
  // The order matters: the screen comes before the painter, and the painter before the cover
  // loader, navigator and list view, because each takes references to parts made before it. The
  // screen's commands go to the recorder's runner, which the tests read back through rec_.Runs().
  void SetUp() override {
    dev_ = std::make_unique<FakeDevice>(dir_ + "/dev");
    screen_ = std::make_unique<ui::Screen>("/opt/fbink", ui::Font{"/f/Reg.ttf"}, 1236, 1648);
    screen_->set_runner(rec_.Runner());
    cover_dir_ = dir_ + "/covers";
    log_ = newLogger(dir_ + "/opds.log");
    input_ = std::make_unique<InputSource>(ctx_, std::make_shared<ManualClock>(),
                                           std::make_shared<ui::TapQueue>(), nullptr);
    painter_ = std::make_unique<Painter>(*screen_, ui::NewLayout(1236, 1648), *log_, kEnglishText);
    covers_ = std::make_unique<CoverLoader>(ctx_, client_, cover_dir_, log_, *painter_, work_,
                                            input_->queue());
    nav_ = std::make_unique<Navigator>(ctx_, catalog_, *painter_, *input_, work_,
                                       std::vector<config::Source>{}, kDefaultMaxFetchedPages);
    list_ = std::make_unique<ListView>(*painter_, *covers_, *dev_, *nav_, std::nullopt);
    rigFont() = "/f/Reg.ttf";
  }
  // An entry whose cover is in the cache with `content`.
  catalog::Entry withCover(const std::string& id, const std::string& content) {
    catalog::Entry e;
    e.Title = "T " + id;
    e.ID = id;
    e.Kind = catalog::KindAcquisition;
    e.Links = {{"http://opds-spec.org/acquisition", "http://x.org/" + id + ".mobi",
                "application/x-mobipocket-ebook", 0},
               {"http://opds-spec.org/image/thumbnail", "http://x.org/" + id + ".jpg", "", 0}};
    // The cache path is built from the same address as the thumbnail link, so coverHref and
    // coverPath find this file.
    const std::string path = covers::Path(cover_dir_, id, "http://x.org/" + id + ".jpg");
    std::filesystem::create_directories(cover_dir_);
    std::ofstream(path, std::ios::binary) << content;
    return e;
  }
  std::string coverPath(const catalog::Entry& e) {
    return covers::Path(cover_dir_, e.ID, coverHref(e));
  }
  // Puts the book's mobi file on the device.
  void putOnDevice(const catalog::Entry& e) {
    auto dest = library::resolveDest(dev_->Dir("mobi"), e.Title, e.Author, "mobi", 0, e.ID);
    ASSERT_TRUE(dest);
    std::filesystem::create_directories(std::filesystem::path(dest->path).parent_path());
    std::ofstream(dest->path) << "book";
  }

  // tmp_ is declared before dir_ because members are initialized in declaration order, and dir_
  // reads tmp_.path().
  const ::opds::testing::TempDir tmp_{"render_test"};
  const std::string dir_ = tmp_.path();
  Recorder rec_;
  std::unique_ptr<FakeDevice> dev_;
  std::unique_ptr<ui::Screen> screen_;
  http::Client client_{http::Options{}};
  catalog::Client catalog_{http::Options{}};
  ContextPtr ctx_ = Context::Background();
  std::string cover_dir_;
  std::shared_ptr<logger> log_;
  Jobs work_;
  std::unique_ptr<InputSource> input_;
  std::unique_ptr<Painter> painter_;
  std::unique_ptr<CoverLoader> covers_;
  std::unique_ptr<Navigator> nav_;
  std::unique_ptr<ListView> list_;
};

TEST_F(Drawing, TitleBarSplitsBetweenTitleAndLoadingIndicator) {
  auto [title, loading] = painter_->titleBarSplit();
  EXPECT_EQ(title, (ui::Rect{0, 0, 606, 120}));
  // The loading part spans 616 + 504 = 1120, and the close glyph is at 1130 + (92 − 31) / 2 =
  // 1160, where 31 is the estimated width of "X" at 52 px. Loading text sits at 616 + 10 with
  // width 504 − 20 = 484.
  EXPECT_EQ(loading, (ui::Rect{616, 0, 504, 120}));
  painter_->drawTitleBar("");
  painter_->showLoading("Loading…");
  EXPECT_EQ(rec_.Runs(),
            (std::vector<Args>{Text(10, 34, 52, "OPDS", 596, 62),
                               Text(1160, 34, 52, "X", 92, 62),
                               Text(626, 40, 40, "Loading…", 484, 50),
                               {"-s", "top=0,left=616,width=504,height=120", "-W", "A2"}}));
}

TEST_F(Drawing, ListRowsFitTheirCoverIntoTheThumbnailBox) {
  struct Case {
    const char* name;
    std::string content;
    std::string image;  // the -g argument
  } cases[] = {
      {"600 x 900 JPEG", JpegHeader(600, 900), "w=54,x=24,y=130"},
      {"600 x 900 PNG", PngHeader(600, 900), "w=54,x=24,y=130"},
      {"not a picture: 0.7 of the height", "<html>", "w=57,x=22,y=130"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = withCover("r", c.content);
    e.Author = "Ann";
    list_->renderEntryRow(0, e);
    EXPECT_EQ(rec_.Runs(), (std::vector<Args>{{"-g", "file=" + coverPath(e) + "," + c.image, "-b"},
                                              Text(102, 154, 40, "T r", 1124, 50),
                                              Text(102, 204, 32, "Ann", 1124, 42)}));
    rec_.Reset();
  }
}

TEST_F(Drawing, GridTilesDrawCoverTitleAuthorAndThePresenceMarkInEveryColumn) {
  auto e = withCover("g", PngHeader(600, 900));
  e.Author = "Bo";
  list_->renderCell(0, e);
  EXPECT_EQ(rec_.Runs(),
            (std::vector<Args>{{"-g", "file=" + coverPath(e) + ",w=238,x=87,y=132", "-b"},
                               Text(12, 489, 40, "T g", 388, 50),
                               Text(12, 539, 32, "Bo", 388, 42)}));
  putOnDevice(e);
  for (int tile : {0, 1, 2}) {
    SCOPED_TRACE(tile);
    rec_.Reset();
    list_->renderCell(tile, e);
    const int x = 12 + 412 * tile;
    // The mark keeps its place flush right, except in the right-hand column,
    // where that place leaves less than the glyph's 40 pixels of panel.
    const int markX = tile == 2 ? 1196 : x + 388 - 24;
    auto runs = rec_.Runs();
    ASSERT_EQ(runs.size(), 4u);
    // Four runs: cover, title, mark, author. With the mark, the title's width limit drops from 388
    // to 354.
    EXPECT_EQ(runs[1], Text(x, 489, 40, "T g", 354, 50));
    EXPECT_EQ(runs[2], Text(markX, 489, 40, "\u2713", 0, 50));
  }
  // Ties tile 0's mark place to the layout: the caption box starts at x 12, so 12 + 364 = 376.
  EXPECT_EQ(painter_->layout().CaptionRect(0).X + 388 - 24, 376);
}

// Any format the dialog would offer counts; EPUB, which it never offers,
// does not.
TEST_F(Drawing, PresenceMarkFollowsTheOfferedFormats) {
  auto e = withCover("p", PngHeader(10, 10));
  e.Links.insert(e.Links.begin(), catalog::Link{"http://opds-spec.org/acquisition",
                                                "http://x.org/p.pdf", "application/pdf", 0});
  auto pdf = library::resolveDest(dev_->Dir("pdf"), e.Title, "", "pdf", 0, e.ID);
  ASSERT_TRUE(pdf);
  std::filesystem::create_directories(std::filesystem::path(pdf->path).parent_path());
  // Only the PDF is on the device and the mobi is absent, yet the mark still shows.
  std::ofstream(pdf->path) << "x";  // the sync's preferred format is the mobi
  list_->renderCell(0, e);
  EXPECT_EQ(rec_.Runs().size(), 3u);  // cover, title, mark
  EXPECT_EQ(rec_.Runs()[2], Text(376, 489, 40, "\u2713", 0, 50));
}

TEST_F(Drawing, FooterLabelsSitInTheirZonesAndLongIndicatorsShrink) {
  struct Case {
    std::string indicator;
    int px, y;
  } cases[] = {{"1/1", 44, 1571}, {"10/120+", 44, 1571}, {"100/1200+", 32, 1577}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.indicator);
    rec_.Reset();
    list_->renderFooter(c.indicator);
    auto runs = rec_.Runs();
    ASSERT_EQ(runs.size(), 5u);
    EXPECT_EQ(runs[0], Text(10, 1571, 44, "Back", 227, 54));
    EXPECT_EQ(runs[1], Text(257, 1571, 44, "Prev", 227, 54));
    EXPECT_EQ(runs[2], Text(504, c.y, c.px, c.indicator, 227, c.px + 10));
    EXPECT_EQ(runs[3], Text(751, 1571, 44, "Next", 227, 54));
    EXPECT_EQ(runs[4], Text(998, 1571, 44, "Search", 227, 54));
  }
}

TEST(Fit, CoversScaleToTouchTheBox) {
  struct Case {
    int picW, picH, w, h;
    std::pair<int, int> want;
  } cases[] = {
      {600, 900, 82, 82, {54, 82}},    {600, 900, 388, 357, {238, 357}},
      {100, 50, 388, 357, {388, 194}},  // scaled up
      {0, 50, 10, 10, {0, 0}},         {10, 10, 0, 10, {0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fitBox(c.picW, c.picH, c.w, c.h), c.want) << c.picW << "x" << c.picH;
  }
  // A file that cannot be read counts as 0.7 of the box height: 357 × 0.7 = 249.9 gives 249, and
  // 82 × 0.7 = 57.4 gives 57.
  EXPECT_EQ(fitCoverToBox("/nonexistent", 388, 357), (std::pair{249, 357}));
  EXPECT_EQ(fitCoverToBox("/nonexistent", 82, 82), (std::pair{57, 82}));
}

TEST(CoverHref, ThumbnailWinsThenTheFirstNonEmptyImage) {
  auto link = [](std::string rel, std::string href) { return catalog::Link{rel, href, "", 0}; };
  struct Case {
    const char* name;
    std::vector<catalog::Link> links;
    std::string want;
  } cases[] = {
      {"thumbnail after image",
       {link("http://opds-spec.org/image", "big.jpg"),
        link("http://opds-spec.org/image/thumbnail", "small.jpg")},
       "small.jpg"},
      {"image only",
       {link("http://opds-spec.org/acquisition", "b.mobi"),
        link("http://opds-spec.org/image", "big.jpg")},
       "big.jpg"},
      {"none", {link("http://opds-spec.org/acquisition", "b.mobi")}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    catalog::Entry e;
    e.Links = c.links;
    EXPECT_EQ(coverHref(e), c.want);
  }
  // The check mark is one character in three bytes, so at 40 px it counts as 1 × 40 × 6 / 10 = 24.
  EXPECT_EQ(approxTextWidth("\u2713", 40), 24);
  EXPECT_EQ(approxTextWidth("Loading…", 10), 48);
}

}  // namespace
}  // namespace opds::browser::testing
