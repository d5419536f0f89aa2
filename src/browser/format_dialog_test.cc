/*
 * Tests the format dialog's labels, progress arithmetic, redraw throttle and downloads. The label
 * and throttle tests feed tables of cases to the plain functions. DownloadTest wires a DialogEnv
 * to a device on a temporary folder, a loopback book server and a screen whose runner records
 * every command instead of running it. Its clock advances one microsecond per reading. The
 * download tests then check the labels drawn and their order, the screen commands, the file
 * written, the re-index count and the requests the server saw.
 */
#include "browser/format_dialog.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/logger.h"
#include "browser/strings.h"
#include "device/noop.h"
#include "testsupport/http_server.h"
#include "testsupport/recording_runner.h"
#include "testsupport/temp_dir.h"
#include "ui/dialog_layout.h"

namespace opds::browser {
namespace {

using namespace std::chrono_literals;

// Only status, format and the link's stated length are set; every other field keeps its default,
// so each case starts from an otherwise empty row.
linkState row(downloadStatus status, std::string format = "azw3", int64_t length = 0) {
  linkState s;
  s.link.Length = length;
  s.format = std::move(format);
  s.status = status;
  return s;
}

// Each status maps to one English label and an inverted flag, and to a Vietnamese label where the
// case gives one; only the idle rows are drawn inverted.
TEST(Labels, ButtonLabelsByStatusInBothLanguages) {
  linkState downloading = row(statusDownloading);
  // 524288 of 1048576 bytes is 50%, shown as 0.5 MB of 1.0 MB.
  downloading.done = 524288;
  downloading.total = 1048576;
  linkState unknownSize = row(statusDownloading);
  unknownSize.done = 524288;
  // A total of -1 marks an unknown size, so the label reports the bytes received instead of a
  // percentage.
  unknownSize.total = -1;
  linkState reindexFailed = row(statusDownloaded);
  reindexFailed.reindexFailed = true;
  struct Case {
    const char* name;
    linkState state;
    std::string en, vi;
    bool inverted;
  } cases[] = {
      {"idle with a stated length", row(statusIdle, "azw3", 1572864), "Download AZW3 (1.5 MB)",
       "Tải AZW3 (1,5 MB)", true},
      {"idle without a length", row(statusIdle, "azw3"), "Download AZW3", "Tải AZW3", true},
      {"idle of an unknown format", row(statusIdle, "bin"), "Download BIN", "Tải BIN", true},
      {"present", row(statusPresent), "On Kindle ✓", "", false},
      {"downloading with a total", downloading, "Downloading… 50% · 0.5 MB / 1.0 MB",
       "Đang tải… 50% · 0,5 MB / 1,0 MB", false},
      {"downloading without a total", unknownSize, "Downloading… 0.5 MB received",
       "Đang tải… đã nhận 0,5 MB", false},
      {"downloaded", row(statusDownloaded), "✓ Downloaded, now in your Kindle library", "", false},
      {"downloaded, re-index failed", reindexFailed,
       "✓ Downloaded, replug USB to refresh the library", "", false},
      {"failed", row(statusFailed), "Download failed, tap to retry",
       "Tải thất bại — chạm để thử lại", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dialogButtonLabel(kEnglishText, c.state), std::make_pair(c.en, c.inverted));
    // Cases with no Vietnamese text check English only.
    if (c.vi.empty()) continue;
    EXPECT_EQ(dialogButtonLabel(kVietnameseText, c.state).first, c.vi);
  }
}

// progressPercent gives -1 when the total is not positive, truncates (999/1000 is 99), and clamps
// into 0..100 (2000/1000 is 100, -5/1000 is 0).
TEST(Labels, ProgressPercentIsTruncatedAndHeldInRange) {
  struct Case {
    int64_t done, total;
    int want;
  } cases[] = {
      {0, 0, -1},
      {5, -1, -1},
      {0, 100, 0},
      {999, 1000, 99},
      {1000, 1000, 100},
      {2000, 1000, 100},
      {-5, 1000, 0},
      // Large files: the product stays in 64 bits.
      {int64_t{3} << 40, int64_t{4} << 40, 75},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.done << "/" << c.total);
    EXPECT_EQ(progressPercent(c.done, c.total), c.want);
  }
  // The percentage clamps to 100, while 2000 and 1000 bytes both round to 0.0 MB.
  EXPECT_EQ(formatProgress(kEnglishText, 2000, 1000), "Downloading… 100% · 0.0 MB / 0.0 MB");
}

// A redraw is due on the first report, after 500 ms, or after a rise of 5 points (4 points at 300
// ms is not enough). Without a total only time counts. A percentage appearing where the last
// report had none redraws after just 1 ms.
TEST(Progress, RedrawsAreThrottledByTimeOrFivePoints) {
  const Clock::time_point t0{};
  struct Case {
    const char* name;
    std::optional<Clock::time_point> lastAt;
    int lastPct;
    int64_t done, total;
    Clock::time_point now;
    bool want;
  } cases[] = {
      {"first report", std::nullopt, -1, 1, 100, t0, true},
      {"first report without a total", std::nullopt, -1, 1, -1, t0, true},
      {"300 ms and 4 points", t0, 10, 14, 100, t0 + 300ms, false},
      {"300 ms and 5 points", t0, 10, 15, 100, t0 + 300ms, true},
      {"500 ms and no change", t0, 10, 10, 100, t0 + 500ms, true},
      {"499 ms and no change", t0, 10, 10, 100, t0 + 499ms, false},
      {"no total, 300 ms", t0, -1, 10 << 20, -1, t0 + 300ms, false},
      {"no total, 500 ms", t0, -1, 10 << 20, -1, t0 + 500ms, true},
      {"total appears after reports without one", t0, -1, 1, 100, t0 + 1ms, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shouldRedrawProgress(c.lastAt, c.lastPct, c.done, c.total, c.now), c.want);
  }
}

// Credits are shown when set, else the author; credits equal to the author give that name once,
// and two empty fields give an empty line.
TEST(Dialog, CreditsLinePrefersCreditsThatDifferFromTheAuthor) {
  struct Case {
    const char* credits;
    const char* author;
    const char* want;
  } cases[] = {
      {"", "Ann", "Ann"},
      {"Ann", "Ann", "Ann"},
      {"Ann and Bo", "Ann", "Ann and Bo"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.credits);
    catalog::Entry e;
    e.Credits = c.credits;
    e.Author = c.author;
    EXPECT_EQ(dialogCreditsLine(e), c.want);
  }
}

// A device on a temporary folder whose re-index can be made to fail.
class TestDevice : public device::Noop {
 public:
  explicit TestDevice(std::string base) : Noop(std::move(base)) {}
  // Counts every call, so tests can tell whether a download reached the re-index, and fails on
  // demand.
  Status Reindex() override {
    ++reindexes;
    if (failReindex) return Unexpected(Error("lipc: no such service"));
    return Ok();
  }
  int reindexes = 0;
  bool failReindex = false;
};

// The dialog over a temporary folder, a loopback book server and a screen
// that records what is drawn, with a clock that moves 100 ms per reading.
class DownloadTest : public ::testing::Test {
 protected:
  // The device is built here, on the temporary folder that dir_ holds.
  void SetUp() override {
    dev_ = std::make_unique<TestDevice>(dir_);
    // A command starting "-t" with at least four arguments, whose fourth is not "-h", counts as
    // drawn text and keeps only its last argument; every other command is recorded whole in runs_.
    screen_.set_runner(
        opds::testing::ArgsRunner([this](const std::vector<std::string>& args) -> Status {
          // Plain texts are kept apart, as the labels drawn.
          if (args.size() >= 4 && args[0] == "-t" && args[3] != "-h") {
            drawn_.push_back(args.back());
          } else {
            runs_.push_back(args);
          }
          return Ok();
        }));
    log_ = std::make_unique<logger>(-1);
    env_.ctx = Context::Background();
    // The layout matches the screen's 1236×1648 size, so the button rectangles the tests compute
    // are the ones the dialog draws.
    painter_ = std::make_unique<Painter>(screen_, ui::NewLayout(1236, 1648), *log_, kEnglishText);
    env_.painter = painter_.get();
    env_.dev = dev_.get();
    env_.transfer = &transfer_;
    // A clock that stays under the 500 ms rule: only the 5 points count.
    env_.now = [this] { return Clock::time_point(std::chrono::microseconds(++clock_us_)); };
    entry_.Title = "Dune";
    entry_.Author = "Frank Herbert";
    entry_.ID = "urn:dune";
  }
  // Builds the state the way the browser opens the dialog for a single mobi link. The status comes
  // from resolveLinkState on the device, so a file already at the destination makes the row
  // present. The login is bound to the server's catalog address.
  dialogState dialogFor(const std::string& href, int64_t length = 0) {
    catalog::Link link{"http://opds-spec.org/acquisition", href, "application/x-mobipocket-ebook",
                       length};
    entry_.Links = {link};
    dialogState d;
    d.entry = entry_;
    d.catalog = {"Home", server_.URL("/catalog")};
    d.formats.push_back(resolveLinkState(*dev_, d.catalog, entry_, link));
    d.login = http::Login(server_.URL("/catalog"), "reader", "secret");
    return d;
  }
  std::vector<std::string> labels() const { return drawn_; }

  // tmp_ is declared before dir_, so it exists when dir_ is initialized from its path.
  const opds::testing::TempDir tmp_{"dialog_test"};
  const std::string dir_ = tmp_.path();
  std::unique_ptr<TestDevice> dev_;
  ui::Screen screen_{"fbink", ui::Font{"/f/Reg.ttf"}, 1236, 1648};
  std::vector<std::vector<std::string>> runs_;
  std::vector<std::string> drawn_;
  std::unique_ptr<logger> log_;
  std::unique_ptr<Painter> painter_;
  http::Client transfer_{http::Options{}};
  // files_ must be declared before server_, whose initializer takes its handler.
  testing::FileRoutes files_;
  testing::HttpServer server_{files_.Handler()};
  int64_t clock_us_ = 0;
  catalog::Entry entry_;
  DialogEnv env_;
};

// A 4 MiB book, tapped on the single row's button: handleDialogTap runs the download to the end
// before returning, and returns false, so the dialog stays open.
TEST_F(DownloadTest, ProgressIsDrawnOnTheButtonWithinTheThrottle) {
  std::string book(4 << 20, 'x');
  files_.Set("/dune.mobi", {book, "application/x-mobipocket-ebook", "\"v1\"", ""});
  dialogState d = dialogFor(server_.URL("/dune.mobi"));
  ASSERT_EQ(d.formats[0].status, statusIdle);

  ui::Rect button = ui::DialogLayout(painter_->layout(), 1, false).Buttons[0];
  EXPECT_FALSE(handleDialogTap(env_, d, ui::Tap{button.X + 5, button.Y + 5}));

  EXPECT_EQ(d.formats[0].status, statusDownloaded);
  EXPECT_EQ(dev_->reindexes, 1);
  std::ifstream in(d.formats[0].dest, std::ios::binary);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_TRUE(got.str() == book) << got.str().size() << " bytes";

  std::vector<std::string> l = labels();
  ASSERT_GE(l.size(), 3u);
  EXPECT_EQ(l.front(), "Starting download…");
  EXPECT_EQ(l.back(), "✓ Downloaded, now in your Kindle library");
  // Every progress label is drawn, in order, before the final one: each 5
  // points past the one before.
  int lastPct = -100;
  // The labels between the first and the last are progress labels. The number after the first
  // space is parsed: "Downloading… 50% ·…" gives 50.
  for (size_t i = 1; i + 1 < l.size(); ++i) {
    SCOPED_TRACE(l[i]);
    int pct = std::stoi(l[i].substr(l[i].find(' ') + 1));
    // Starting from -100 lets the first progress label pass whatever its value.
    EXPECT_GE(pct - lastPct, 5);
    lastPct = pct;
  }
  // Steps of 5 from 0 to 100 make at most 21 progress labels, plus the starting and final ones.
  EXPECT_LE(l.size(), 2u + 21u);
  // Each redraw touches the button alone: clear it, then refresh it fast.
  ui::Rect b = ui::DialogLayout(painter_->layout(), 1, false).Buttons[0];
  std::string region = "top=" + std::to_string(b.Y) + ",left=" + std::to_string(b.X) +
                       ",width=" + std::to_string(b.W) + ",height=" + std::to_string(b.H);
  // Each drawn label comes with exactly two other commands, in pairs: the first clears the
  // button's rectangle, the second refreshes it with the A2 waveform.
  ASSERT_EQ(runs_.size(), 2 * drawn_.size());
  for (size_t i = 0; i < runs_.size(); i += 2) {
    EXPECT_EQ(runs_[i], (std::vector<std::string>{"-k", region, "-b"}));
    EXPECT_EQ(runs_[i + 1], (std::vector<std::string>{"-s", region, "-W", "A2"}));
  }
  // The catalog's login went with the book, which is on the catalog's server.
  auto requests = server_.Requests();
  ASSERT_FALSE(requests.empty());
  // The book is on the same server as the catalog, so the login's header was sent.
  EXPECT_FALSE(requests.back().Header("Authorization").empty());
}

TEST_F(DownloadTest, AFailedDownloadResumesOnTheNextTap) {
  std::string book(1 << 20, 'y');
  int calls = 0;
  // The first request ends after 300000 of the book's bytes, under an ETag; later requests are
  // served whole from files_.
  testing::HttpServer server([&](const testing::HttpRequest& r) {
    if (++calls == 1) {
      testing::HttpReply cut;
      cut.headers = {{"ETag", "\"v1\""}};
      cut.body = book;
      cut.cut_after = 300000;
      return cut;
    }
    return files_.Serve(r);
  });
  files_.Set("/dune.mobi", {book, "", "\"v1\"", ""});
  dialogState d = dialogFor(server.URL("/dune.mobi"), static_cast<int64_t>(book.size()));

  // Index 0 is the dialog's only format row.
  runDownload(env_, d, 0);
  EXPECT_EQ(d.formats[0].status, statusFailed);
  EXPECT_EQ(labels().back(), "Download failed, tap to retry");
  // A failed download never reaches the re-index.
  EXPECT_EQ(dev_->reindexes, 0);

  runDownload(env_, d, 0);
  EXPECT_EQ(d.formats[0].status, statusDownloaded);
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The second try asks only for the bytes after the 300000 kept from the cut reply.
  EXPECT_EQ(requests[1].Header("Range"), "bytes=300000-");
  // The final size equals the book, so the kept part and the resumed part were joined without a
  // gap or overlap.
  EXPECT_EQ(std::filesystem::file_size(d.formats[0].dest), book.size());
  // The book lives on another server than the catalog: no login.
  EXPECT_EQ(requests[1].Header("Authorization"), "");
}

// A failed re-index leaves the status downloaded and only sets the flag the label reads.
TEST_F(DownloadTest, AFailedReindexIsShownOnTheButton) {
  files_.Set("/dune.mobi", {"book", "", "", ""});
  dev_->failReindex = true;
  dialogState d = dialogFor(server_.URL("/dune.mobi"));
  runDownload(env_, d, 0);
  EXPECT_EQ(d.formats[0].status, statusDownloaded);
  EXPECT_TRUE(d.formats[0].reindexFailed);
  EXPECT_EQ(labels().back(), "✓ Downloaded, replug USB to refresh the library");
}

TEST_F(DownloadTest, PresentRowsAndTapsOffTheButtonsDoNothing) {
  files_.Set("/dune.mobi", {"book", "", "", ""});
  std::filesystem::create_directories(dir_ + "/documents");
  // A first dialogFor yields the destination path; writing a file there makes the next dialogFor
  // resolve the row as present.
  std::ofstream(dialogFor(server_.URL("/dune.mobi")).formats[0].dest) << "old";
  dialogState d = dialogFor(server_.URL("/dune.mobi"));
  ASSERT_EQ(d.formats[0].status, statusPresent);
  ui::DialogRects r = ui::DialogLayout(painter_->layout(), 1, false);
  // Neither a present row's button nor the title starts anything or closes the dialog.
  EXPECT_FALSE(handleDialogTap(env_, d, ui::Tap{r.Buttons[0].X + 5, r.Buttons[0].Y + 5}));
  EXPECT_FALSE(handleDialogTap(env_, d, ui::Tap{r.Title.X + 5, r.Title.Y + 5}));
  EXPECT_TRUE(server_.Requests().empty());
  // No request was made and nothing was drawn.
  EXPECT_TRUE(runs_.empty());
  // The close box, or a tap at (5, 5) outside the dialog, returns true, which tells the caller to
  // close it.
  EXPECT_TRUE(handleDialogTap(env_, d, ui::Tap{r.Close.X + 5, r.Close.Y + 5}));
  EXPECT_TRUE(handleDialogTap(env_, d, ui::Tap{5, 5}));
}

}  // namespace
}  // namespace opds::browser
