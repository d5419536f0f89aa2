// The real browse, driven through its tap queue against a loopback catalog,
// with the drawing commands recorded and the clock in the test's hand.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/version.h"
#include "browser/browser_rig.h"
#include "browser/strings.h"
#include "ui/screen.h"

namespace opds::browser::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kCloseX = 1160, kCloseY = 50;
// Footer zones: Back, Prev, indicator, Next, Search.
constexpr int kFooterY = 1590;
constexpr int kBackX = 100, kPrevX = 350, kIndicatorX = 600;
// A point inside list row i (rows are 101 or 102 pixels from y 120).
int rowY(int i) { return 120 + 101 * i + 50; }

Args Clear() { return {"-c", "-b"}; }
Args Refresh() { return {"-s"}; }

// The title bar and footer of a list picture.
std::vector<Args> TitleBar(const std::string& title) {
  return {Text(10, 34, 52, title, 596, 62), Text(1160, 34, 52, "X", 92, 62)};
}
std::vector<Args> Footer(const std::string& indicator) {
  const int px = approxTextWidth(indicator, 44) > 227 ? 32 : 44;
  return {Text(10, 1571, 44, "Back", 227, 54), Text(257, 1571, 44, "Prev", 227, 54),
          Text(504, 1538 + (110 - px) / 2, px, indicator, 227, px + 10),
          Text(751, 1571, 44, "Next", 227, 54), Text(998, 1571, 44, "Search", 227, 54)};
}
// A list picture: title bar, row titles (rows without covers), footer.
std::vector<Args> ListPicture(const std::string& title, const std::vector<std::string>& rows,
                              const std::string& indicator) {
  std::vector<Args> want = {Clear()};
  for (auto& a : TitleBar(title)) want.push_back(a);
  const int heights[14] = {102, 102, 102, 102, 101, 101, 101, 101, 101, 101, 101, 101, 101, 101};
  int y = 120;
  for (size_t i = 0; i < rows.size(); ++i) {
    want.push_back(Text(102, y + heights[i] / 3, 40, rows[i], 1124, 50));
    y += heights[i];
  }
  for (auto& a : Footer(indicator)) want.push_back(a);
  want.push_back(Refresh());
  return want;
}

// A picture of a full-screen message alone.
std::vector<Args> MessagePicture(const std::string& text) {
  std::vector<Args> want = {Clear()};
  for (auto& a : MessageLines(text)) want.push_back(a);
  want.push_back(Refresh());
  return want;
}

std::vector<std::string> Items(int from, int n) {
  std::vector<std::string> out;
  for (int k = from; k < from + n; ++k) out.push_back("Item " + std::to_string(k));
  return out;
}

TEST(Browse, NoSourcesStartsOnTheSetupScreenAndTheCloseButtonEndsIt) {
  struct Case {
    const char* name;
    std::optional<Error> configErr;
    std::vector<std::string> wantConfigLog;
    bool errorLine;
  } cases[] = {
      {"missing feeds file",
       Errorf("open config: %w", SysError("open", "/x/feeds.conf", ENOENT)),
       {"config: open config: open /x/feeds.conf: no such file or directory"},
       false},
      {"bad feeds file",
       Error("line 3: unknown setting \"colour\""),
       {"config: line 3: unknown setting \"colour\""},
       true},
      {"no file problem, no sources", std::nullopt, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.Start({}, c.configErr);
    r.rec.WaitRefreshes(1);
    r.TapAt(kCloseX, kCloseY);
    ASSERT_TRUE(r.Wait());

    std::vector<Args> want = {Clear()};
    for (auto& a : TitleBar("OPDS")) want.push_back(a);
    const uiText& t = kEnglishText;
    std::vector<std::pair<int, std::string>> lines = {
        {160, std::string(t.SetupNoSources)},
        {230, std::string(t.SetupEditFile)},
        {292, "extensions/opds/feeds.conf"},
        {354, std::string(t.SetupLineFormat)},
        {416, "Project Gutenberg|https://www.gutenberg.org/ebooks.opds/"},
        {478, std::string(t.SetupQuitHint)}};
    if (c.errorLine) lines.push_back({540, "Error: " + c.configErr->message()});
    for (size_t k = 0; k < lines.size(); ++k) {
      const int px = k == 0 ? 40 : 32;
      want.push_back(Text(30, lines[k].first, px, lines[k].second, 1176, px + 10));
    }
    for (auto& a : Footer("1/1")) want.push_back(a);
    want.push_back(Refresh());
    EXPECT_EQ(r.rec.Picture(0), want);
    // Start-up clear, then the one picture; the close button draws nothing.
    EXPECT_EQ(r.rec.Runs().size(), 1 + want.size());

    std::vector<std::string> log = {"start: opds " + std::string(version)};
    for (auto& l : c.wantConfigLog) log.push_back(l);
    for (std::string l : {"config: no usable sources, showing the setup screen",
                          "fbink: /opt/fbink", "geometry: 1236x1648px, 38 cols x 51 rows"}) {
      log.push_back(l);
    }
    log.push_back("font: " + r.dir + "/Reg.ttf");
    log.push_back("power lock acquired");
    log.push_back("screen cleared");
    log.push_back("touch device: " + r.dir + "/input/event3");
    log.push_back("touch device opened");
    log.push_back("cover cache dir: " + r.dir + "/covers");
    log.push_back("entering loop");
    log.push_back(
        "render: footer rect={X:0 Y:1538 W:1236 H:110} labels=\"Back\"@(10,1571) "
        "\"Prev\"@(257,1571) \"1/1\"@(504,1571) \"Next\"@(751,1571) \"Search\"@(998,1571)");
    log.push_back("clean exit: quit tapped");
    EXPECT_EQ(r.LogLines(), log);
    EXPECT_EQ(r.dev.starts, 1);
    EXPECT_EQ(r.dev.stops, 1);
  }
}

// The language the feeds file chose is the one every part draws in.
TEST(Browse, TheChosenLanguageIsTheOneDrawn) {
  Rig r;
  r.opts.language = "vi";
  r.Start({});
  r.rec.WaitRefreshes(1);
  r.TapAt(kCloseX, kCloseY);
  ASSERT_TRUE(r.Wait());
  const std::vector<Args> picture = r.rec.Picture(0);
  const uiText& t = kVietnameseText;
  for (const Args& want : {Text(30, 160, 40, std::string(t.SetupNoSources), 1176, 50),
                           Text(10, 1571, 44, std::string(t.FooterBack), 227, 54),
                           Text(998, 1571, 44, std::string(t.Search), 227, 54)}) {
    EXPECT_NE(std::find(picture.begin(), picture.end(), want), picture.end()) << want.back();
  }
}

TEST(Browse, AStartUpStepThatFailsIsLoggedAndUndoneInOrder) {
  {
    SCOPED_TRACE("no touchscreen: the cleared screen only, the device stopped");
    Rig r;
    std::ofstream(r.dir + "/devices") << "I: Bus=0000\nH: Handlers=kbd event0\nB: ABS=0\n";
    r.Start({});
    auto s = r.Wait();
    ASSERT_FALSE(s);
    const std::string want =
        "no touchscreen found in " + r.dir + "/devices: no device advertises ABS_MT_POSITION_X";
    EXPECT_EQ(s.error().message(), want);
    EXPECT_EQ(r.rec.Runs(), (std::vector<Args>{Clear()}));
    EXPECT_EQ(r.LogLines().back(), "error: " + want);
    EXPECT_EQ(r.dev.stops, 1);
  }
  {
    SCOPED_TRACE("the device does not start: stopped once, nothing drawn");
    Rig r;
    r.dev.failStart = true;
    r.Start({});
    auto s = r.Wait();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "wifi: no network");
    EXPECT_TRUE(r.rec.Runs().empty());
    EXPECT_EQ(r.LogLines().back(), "error: wifi: no network");
    EXPECT_EQ(r.dev.stops, 1);
  }
  {
    SCOPED_TRACE("the first clear fails");
    Rig r;
    r.rec.FailWhen([](const Args& a) { return a == Args{"-c", "-b"}; });
    r.Start({});
    auto s = r.Wait();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "fbink clear: run /opt/fbink [-c -b]: exit status 1");
    EXPECT_EQ(r.LogLines().back(), "error: fbink clear: run /opt/fbink [-c -b]: exit status 1");
    EXPECT_EQ(r.dev.stops, 1);
  }
}

TEST(Browse, LoneCatalogOpensAtOnceAndBackStaysThere) {
  Rig r;
  r.server.Xml("/opds", Feed("Shelf", NavEntries(1, 3)));
  r.Start({{"Home", r.server.URL("/opds"), "", ""}});
  r.rec.WaitRefreshes(1);
  EXPECT_EQ(r.rec.Picture(0), ListPicture("Shelf", Items(1, 3), "1/1"));
  r.TapAndWait(kBackX, kFooterY, 2);
  EXPECT_EQ(r.rec.Picture(1), ListPicture("Shelf", Items(1, 3), "1/1"));
  r.TapAt(kCloseX, kCloseY);
  ASSERT_TRUE(r.Wait());
  // The loading indicator went up before the picture.
  auto runs = r.rec.Runs();
  EXPECT_EQ(runs[1], Text(626, 40, 40, "Loading Home\u2026", 484, 50));
  EXPECT_EQ(runs[2], (Args{"-s", "top=0,left=616,width=504,height=120", "-W", "A2"}));
}

TEST(Browse, LoneCatalogThatFailsShowsTheErrorThenItsRow) {
  Rig r;
  r.server.Route("/opds", [](const auto&) { return StatusReply(503); });
  r.Start({{"Home", r.server.URL("/opds"), "", ""}});
  // The error line holds for 700 ms on the clock.
  r.clk->WaitTimer(700ms);
  const std::string msg = "Home: fetch " + r.server.URL("/opds") + ": 503 Service Unavailable";
  r.clk->Advance(700ms);
  r.rec.WaitRefreshes(2);
  EXPECT_EQ(r.rec.Picture(0), MessagePicture("Error: " + msg));
  EXPECT_EQ(r.rec.Picture(1), ListPicture("OPDS", {"Home"}, "1/1"));
  r.TapAt(kCloseX, kCloseY);
  ASSERT_TRUE(r.Wait());
  auto log = r.LogLines();
  EXPECT_NE(std::find(log.begin(), log.end(), "error: lone source auto-open: " + msg), log.end());
}

// Several catalogs: the list, a catalog opened with its login, a navigation
// entry on the same server (login kept) and one on another origin (no
// login), and Back down the stack.
TEST(Browse, CatalogsOpenWithTheirLoginWhichStaysWithItsServer) {
  Rig r;
  CatalogServer other;
  other.Xml("/far", Feed("Far", NavEntries(20, 1)));
  r.server.Xml("/b", Feed("Second", {NavEntry("Near", "urn:near", "/near"),
                                     NavEntry("Far away", "urn:far", other.URL("/far"))}));
  r.server.Xml("/near", Feed("", NavEntries(10, 2)));
  r.Start({{"A", r.server.URL("/a"), "", ""}, {"B", r.server.URL("/b"), "ann", "pw"}});
  r.rec.WaitRefreshes(1);
  EXPECT_EQ(r.rec.Picture(0), ListPicture("OPDS", {"A", "B"}, "1/1"));
  r.TapAndWait(600, rowY(1), 2);
  EXPECT_EQ(r.rec.Picture(1), ListPicture("Second", {"Near", "Far away"}, "1/1"));
  r.TapAndWait(600, rowY(0), 3);
  // The entry's title wins over the feed's (empty) one.
  EXPECT_EQ(r.rec.Picture(2), ListPicture("Near", Items(10, 2), "1/1"));
  r.TapAndWait(kBackX, kFooterY, 4);
  r.TapAndWait(600, rowY(1), 5);
  EXPECT_EQ(r.rec.Picture(4), ListPicture("Far away", Items(20, 1), "1/1"));
  r.TapAndWait(kBackX, kFooterY, 6);
  r.TapAndWait(kBackX, kFooterY, 7);
  EXPECT_EQ(r.rec.Picture(6), ListPicture("OPDS", {"A", "B"}, "1/1"));
  r.TapAt(kCloseX, kCloseY);
  ASSERT_TRUE(r.Wait());

  const std::string basic = "Basic YW5uOnB3";  // ann:pw
  auto requests = r.server.server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Header("Authorization"), basic);
  EXPECT_EQ(requests[1].Header("Authorization"), basic);
  auto far = other.server.Requests();
  ASSERT_EQ(far.size(), 1u);
  EXPECT_EQ(far[0].Header("Authorization"), "");
}

TEST(Browse, ARowThatFailsShowsTheErrorLineThenTheUnchangedList) {
  Rig r;
  r.Start({{"Gone", r.server.URL("/gone"), "", ""}, {"Other", r.server.URL("/x"), "", ""}});
  r.rec.WaitRefreshes(1);
  r.TapAt(600, rowY(0));
  r.clk->WaitTimer(700ms);
  r.clk->Advance(700ms);
  r.rec.WaitRefreshes(3);
  EXPECT_EQ(r.rec.Picture(1),
            MessagePicture("Error: Gone: fetch " + r.server.URL("/gone") + ": 404 Not Found"));
  EXPECT_EQ(r.rec.Picture(2), ListPicture("OPDS", {"Gone", "Other"}, "1/1"));
  r.TapAt(kCloseX, kCloseY);
  ASSERT_TRUE(r.Wait());
}

TEST(Browse, MessagesWrapAtBlanksOrInsideWordsTooLongForALine) {
  const std::string a30(30, 'a'), b30(30, 'b'), x(120, 'x');
  std::string o60;
  for (int i = 0; i < 60; ++i) o60 += "ồ";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;  // 40 px in 1216 pixels: 50 characters a line
  } cases[] = {
      {"one line", "short", {"short"}},
      {"exactly a line", std::string(50, 'a'), {std::string(50, 'a')}},
      {"at the blank", a30 + " " + b30, {a30, b30}},
      {"a word longer than a line", x, {x.substr(0, 50), x.substr(50, 50), x.substr(100)}},
      {"a long word after a short one",
       "ab " + x.substr(0, 60),
       {"ab", x.substr(0, 50), x.substr(0, 10)}},
      {"characters, not bytes", o60, {o60.substr(0, 50 * 3), o60.substr(50 * 3)}},
      {"a line feed starts a line", "one\ntwo three", {"one", "two three"}},
      {"nothing", "", {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WrapText(c.text, 40, 1216), c.want);
  }
}

// A refused catalog's error line is wrapped whole; when the catalog has no
// login in the feeds file, a hint to add one follows on a line of its own.
TEST(Browse, A401ErrorLineIsWrappedWithTheLoginHintWhenNoLoginIsConfigured) {
  Rig r;
  r.server.Route("/locked", [](const auto&) {
    opds::testing::HttpReply reply = StatusReply(401);
    reply.headers = {{"WWW-Authenticate", "Basic realm=\"books\""}};
    return reply;
  });
  r.Start({{"Locked", r.server.URL("/locked"), "", ""},
           {"Mine", r.server.URL("/locked"), "ann", "wrong"}});
  r.rec.WaitRefreshes(1);
  const std::string hint =
      "this catalog needs a login: add user:password to its line in the feeds file";
  size_t pictures = 1;
  for (int row : {0, 1}) {
    SCOPED_TRACE(row);
    r.TapAt(600, rowY(row));
    r.clk->WaitTimer(700ms);
    r.clk->Advance(700ms);
    pictures += 2;
    r.rec.WaitRefreshes(pictures);
    auto picture = r.rec.Picture(pictures - 2);
    std::string joined;
    std::vector<std::string> lines;
    int y = 824;
    for (const Args& a : picture) {
      if (a.empty() || a[0] != "-t") continue;
      EXPECT_EQ(a, Text(10, y, 40, a.back(), 1216, 50));
      y += 50;
      lines.push_back(a.back());
      joined += (joined.empty() ? "" : " ") + a.back();
    }
    const std::string error = std::string("Error: ") + (row == 0 ? "Locked" : "Mine") + ": fetch " +
                              r.server.URL("/locked") + ": 401 Unauthorized";
    EXPECT_TRUE(joined.starts_with(error)) << joined;
    if (row == 0) {
      EXPECT_EQ(joined, error + " " + hint);
      EXPECT_GE(lines.size(), 3u);  // the error alone takes more than one line
      auto first = std::find_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.starts_with("this catalog"); });
      EXPECT_NE(first, lines.end());
    } else {
      EXPECT_EQ(joined.find("needs a login"), std::string::npos) << joined;
    }
  }
  r.TapAt(kCloseX, kCloseY);
  ASSERT_TRUE(r.Wait());
}

TEST(Browse, TenIdleMinutesEndTheBrowserWithTheIdleLine) {
  Rig r;
  r.Start({});
  r.rec.WaitRefreshes(1);
  r.clk->WaitDue(600s);
  r.clk->Advance(599s);
  // Not yet: a tap restarts the ten minutes after its redraw.
  r.TapAndWait(kIndicatorX, kFooterY, 2);
  r.clk->WaitDue(1199s);
  r.clk->Advance(2s);
  EXPECT_EQ(r.LogLines().back().substr(0, 14), "render: footer");
  r.clk->Advance(598s);
  ASSERT_TRUE(r.Wait());
  auto runs = r.rec.Runs();
  ASSERT_GE(runs.size(), 3u);
  EXPECT_EQ(std::vector<Args>(runs.end() - 3, runs.end()),
            (std::vector<Args>{
                Clear(), Text(10, 824, 40, std::string(kEnglishText.IdleQuitMessage), 1216, 50),
                Refresh()}));
  EXPECT_EQ(r.LogLines().back(), "clean exit: idle timeout");
}

TEST(Browse, OtherWaysOut) {
  {
    SCOPED_TRACE("end of touch input: no error, everything released");
    Rig r;
    bool readerEnded = false;
    r.dev.onStop = [&] {
      readerEnded = r.taps->Wait(Context::Background(), Clock::now()).event ==
                    ui::TapQueue::Event::kReaderEnded;
    };
    r.Start({});
    r.rec.WaitRefreshes(1);
    close(r.touchWriter);
    r.touchWriter = -1;
    ASSERT_TRUE(r.Wait());
    EXPECT_TRUE(readerEnded);  // the touchscreen was closed before the device stopped
    EXPECT_TRUE(r.LogLines().back().starts_with("render: footer")) << r.LogLines().back();
    EXPECT_EQ(r.dev.stops, 1);
  }
  {
    SCOPED_TRACE("a signal: the context's error");
    Rig r;
    r.Start({});
    r.rec.WaitRefreshes(1);
    r.cancel();
    auto s = r.Wait();
    ASSERT_FALSE(s);
    EXPECT_TRUE(IsCanceled(s.error()));
    EXPECT_EQ(r.LogLines().back(), "error: context canceled");
  }
  {
    SCOPED_TRACE("a redraw whose refresh fails");
    Rig r;
    r.Start({});
    r.rec.WaitRefreshes(1);
    r.rec.FailWhen([](const Args& a) { return a == Args{"-s"}; });
    r.TapAt(kPrevX, kFooterY);
    auto s = r.Wait();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "fbink refresh: run /opt/fbink [-s]: exit status 1");
    EXPECT_EQ(r.LogLines().back(), "error: fbink refresh: run /opt/fbink [-s]: exit status 1");
  }
}

// A tap made on the old picture (stamped before the redraw ended) is
// dropped; so are taps queued while a tap was handled.
TEST(Browse, TapsAimedAtAnEarlierPictureAreNotActedOn) {
  Rig r;
  r.Start({{"A", r.server.URL("/a"), "", ""}, {"B", r.server.URL("/b"), "", ""}});
  r.rec.WaitRefreshes(1);
  ASSERT_TRUE(r.taps->Push(r.ctx, ui::Tap{kCloseX, kCloseY, r.clk->MonoNowUs() - 1}));
  r.clk->Advance(1s);
  r.TapAndWait(kIndicatorX, kFooterY, 2);
  EXPECT_EQ(r.rec.Picture(1), ListPicture("OPDS", {"A", "B"}, "1/1"));
  r.TapAt(kCloseX, kCloseY);
  ASSERT_TRUE(r.Wait());
  EXPECT_EQ(r.LogLines().back(), "clean exit: quit tapped");
}

// Taps through the touchscreen's own records, stamped on the wall clock.
// After the wall clock steps back two minutes (a time sync once wifi is on)
// a tap made on the old picture is still dropped and a new one still counts;
// so does one whose stamp lies two minutes behind the clock.
TEST(Browse, AWallClockStepCannotMakeTheBrowserDeaf) {
  Rig r;
  r.Start({{"A", r.server.URL("/a"), "", ""}, {"B", r.server.URL("/b"), "", ""}});
  r.rec.WaitRefreshes(1);
  r.clk->StepWall(-120s);
  r.TouchAt(kCloseX, kCloseY, r.clk->WallNowUs() - 1000);
  r.TouchAt(kIndicatorX, kFooterY, r.clk->WallNowUs());
  r.rec.WaitRefreshes(2);
  EXPECT_EQ(r.rec.Picture(1), ListPicture("OPDS", {"A", "B"}, "1/1"));
  r.TouchAt(kCloseX, kCloseY, r.clk->WallNowUs() - 120 * 1000000);
  ASSERT_TRUE(r.Wait());
  EXPECT_EQ(r.LogLines().back(), "clean exit: quit tapped");
}

// A catalog of 200 KiB titles, one with a line feed that would forge a log
// line, whose drawing fails as the tool does: each title reaches the tool
// cut to 2,000 characters, each failure is one short log line with the
// controls shown as "?", and eleven redraws leave the log small.
TEST(Browse, HugeTitlesAreDrawnCutAndLoggedBriefly) {
  Rig r;
  const std::string huge(200 * 1024, 'T');
  const std::string forged = "Forged\n2026-01-01 00:00:00 clean exit: quit tapped";
  r.server.Xml("/opds",
               Feed("Cat", {NavEntry(huge, "urn:1", "/n/1"), NavEntry(forged, "urn:2", "/n/2")}));
  // The tool fails on the long texts; the screen quotes its command line.
  r.rec.FailWhen(
      [](const Args& a) { return a[0] == "-t" && (a.back()[0] == 'T' || a.back()[0] == 'F'); });
  r.Start({{"Cat", r.server.URL("/opds"), "", ""}});
  r.rec.WaitRefreshes(1);
  for (size_t n = 2; n <= 11; ++n) r.TapAndWait(kIndicatorX, kFooterY, n);
  r.TapAt(kCloseX, kCloseY);
  ASSERT_TRUE(r.Wait());

  EXPECT_EQ(r.rec.Picture(10)[3],
            Text(102, 154, 40, std::string(ui::kMaxTextRunes, 'T'), 1124, 50));
  EXPECT_EQ(r.rec.Picture(10)[4], Text(102, 256, 40, forged, 1124, 50));
  size_t failures = 0;
  for (const std::string& line : r.LogLines()) {
    EXPECT_LE(line.size(), 1200u);
    if (!line.starts_with("render: text ")) continue;
    ++failures;
    EXPECT_TRUE(line.ends_with("]: exit status 1")) << line;
    const bool hugeOne = line.find("\"TTTT") != std::string::npos;
    const bool forgedOne = line.find("Forged?2026-01-01 00:00:00 clean exit") != std::string::npos;
    EXPECT_NE(hugeOne, forgedOne) << line;
  }
  EXPECT_EQ(failures, 22u);
  EXPECT_EQ(r.LogLines().back(), "clean exit: quit tapped");
  EXPECT_LT(std::filesystem::file_size(r.opts.logPath), 40u * 1024);
}

}  // namespace
}  // namespace opds::browser::testing
