/*
 * Checks the exact fbink argument lists that Screen builds, by giving it a runner that records
 * each command line instead of running it, and checks how runCommand starts a real script and
 * words its errors. Most tests build a fresh RecordingScreen per case, call one operation and
 * compare the recorded runs, where an empty list means the operation returned before running
 * anything. Errors are checked both as whole messages and as a chain of causes, with the
 * operation's prefix outermost and the runner's message innermost. The runCommand tests write an
 * executable shell script into a temporary folder and read back the log it appends to.
 */
#include "ui/screen.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/format.h"
#include "testsupport/recording_runner.h"
#include "testsupport/temp_dir.h"

namespace opds::ui {
namespace {

using opds::testing::TempDir;

using Args = std::vector<std::string>;

// A Screen on a 1236 x 1648 panel whose runner records every command line
// and fails with `fail` when it is set.
struct RecordingScreen {
  // The panel size 1236 x 1648 is what every expected right and bottom margin in the text tests is
  // computed from.
  RecordingScreen()
      : screen("/opt/fbink", Font{"/f/Reg.ttf"}, 1236, 1648,
               std::make_shared<opds::testing::RecordingRunner>(
                   [this](const Args& argv, std::string*) -> Status {
                     // argv[0] is the tool path, kept apart so that runs hold only the arguments
                     // the tests compare.
                     programs.push_back(argv[0]);
                     runs.push_back(Args(argv.begin() + 1, argv.end()));
                     // Even when failing, the call has been recorded, so error tests can still
                     // quote the command line.
                     if (fail) return Unexpected(Error(*fail));
                     return Ok();
                   })) {}
  Screen screen;
  std::vector<std::string> programs;
  std::vector<Args> runs;
  // When set, every run fails with this message; when unset, every run succeeds.
  std::optional<std::string> fail;
};

TEST(Screen, TextBuildsTheBoxFromMarginsThatStayOnThePanel) {
  struct Case {
    const char* name;
    int x, y, px, maxW, maxH;
    std::vector<Args> want;
  } cases[] = {
      {"no box", 10, 20, 32, 0, 0, {{"-t", "regular=/f/Reg.ttf,px=32,left=10,top=20", "-b", "hi"}}},
      {"box inside the panel",
       100,
       200,
       32,
       500,
       60,
       {{"-t", "regular=/f/Reg.ttf,px=32,left=100,top=200,right=636,bottom=1388", "-b", "hi"}}},
      {"box past the right and bottom edges gives zero margins",
       1000,
       1600,
       20,
       900,
       400,
       {{"-t", "regular=/f/Reg.ttf,px=20,left=1000,top=1600,right=0,bottom=0", "-b", "hi"}}},
      {"box reaching exactly the edges",
       236,
       648,
       32,
       1000,
       1000,
       {{"-t", "regular=/f/Reg.ttf,px=32,left=236,top=648,right=0,bottom=0", "-b", "hi"}}},
      {"px equal to the width left draws with no right part",
       1196,
       0,
       40,
       0,
       0,
       {{"-t", "regular=/f/Reg.ttf,px=40,left=1196,top=0", "-b", "hi"}}},
      {"px equal to maxW draws",
       0,
       0,
       30,
       30,
       0,
       {{"-t", "regular=/f/Reg.ttf,px=30,left=0,top=0,right=1206", "-b", "hi"}}},
      {"px wider than maxW draws nothing", 0, 0, 40, 30, 0, {}},
      {"px wider than the width left draws nothing", 1197, 0, 40, 0, 0, {}},
      {"negative maxH passes no bottom part",
       0,
       0,
       20,
       0,
       -5,
       {{"-t", "regular=/f/Reg.ttf,px=20,left=0,top=0", "-b", "hi"}}},
      {"right margin left out when the box starts off the panel",
       1300,
       0,
       10,
       50,
       0,
       {{"-t", "regular=/f/Reg.ttf,px=10,left=1300,top=0", "-b", "hi"}}},
      {"bottom margin left out when the box starts below the panel",
       0,
       1700,
       10,
       0,
       50,
       {{"-t", "regular=/f/Reg.ttf,px=10,left=0,top=1700", "-b", "hi"}}},
  };
  // A fresh RecordingScreen per case keeps runs to that case's command lines alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingScreen r;
    // Text succeeds even when it draws nothing, so the check on runs is what tells a skip from a
    // draw.
    EXPECT_TRUE(r.screen.Text(c.x, c.y, c.px, "hi", c.maxW, c.maxH));
    EXPECT_EQ(r.runs, c.want);
  }
}

TEST(Screen, InvertedTextPutsHBetweenBAndTheText) {
  RecordingScreen r;
  // The "-h" inside the text does not start it, so no "--" is added; right is 1236-5-100 = 1131
  // and bottom is 1648-6-40 = 1602.
  ASSERT_TRUE(r.screen.InvertedText(5, 6, 24, "Tải về -h", 100, 40));
  ASSERT_EQ(r.runs.size(), 1u);
  EXPECT_EQ(r.runs[0], (Args{"-t", "regular=/f/Reg.ttf,px=24,left=5,top=6,right=1131,bottom=1602",
                             "-b", "-h", "Tải về -h"}));
  EXPECT_EQ(r.programs[0], "/opt/fbink");
}

// A text starting with "-" follows "--", so that the tool never reads a
// title as an option; any other text is passed as it is.
TEST(Screen, TextStartingWithADashComesAfterTheEndOfOptions) {
  RecordingScreen r;
  ASSERT_TRUE(r.screen.Text(1, 2, 20, "-h", 0, 0));
  // With inverted text the order is -b, -h, then "--", so the tool still takes -h as an option
  // before options end.
  ASSERT_TRUE(r.screen.InvertedText(1, 2, 20, "--version", 0, 0));
  ASSERT_TRUE(r.screen.Text(1, 2, 20, "a -b", 0, 0));
  const std::string opts = "regular=/f/Reg.ttf,px=20,left=1,top=2";
  EXPECT_EQ(r.runs, (std::vector<Args>{{"-t", opts, "-b", "--", "-h"},
                                       {"-t", opts, "-b", "-h", "--", "--version"},
                                       {"-t", opts, "-b", "a -b"}}));
}

// A text far longer than any box reaches the tool cut to kMaxTextRunes
// characters, never inside one; a text of that length or less as it is.
TEST(Screen, TextsPastTheBoundAreCutBeforeTheArgumentList) {
  const std::string opts = "regular=/f/Reg.ttf,px=40,left=0,top=0";
  const std::string exact(kMaxTextRunes, 'a');
  std::string wide;
  // wide holds one character less than the bound, so one more character reaches it exactly; each
  // of these characters takes two bytes.
  for (size_t i = 0; i < kMaxTextRunes - 1; ++i) wide += "\xc3\xa9";  // é
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"ordinary", "Pride and Prejudice", "Pride and Prejudice"},
      {"exactly the bound", exact, exact},
      {"200 KiB", std::string(200 * 1024, 'a'), exact},
      {"a four-byte character just past the bound",
       wide + "x\xf0\x9f\x93\x9a"
              "b",
       wide + "x"},
      {"two-byte characters past the bound", wide + "\xc3\xa9\xc3\xa9", wide + "\xc3\xa9"},
  };
  // Text and InvertedText are both checked, since both pass through the same cut; the inverted one
  // differs only by -h.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingScreen r;
    ASSERT_TRUE(r.screen.Text(0, 0, 40, c.in, 0, 0));
    ASSERT_TRUE(r.screen.InvertedText(0, 0, 40, c.in, 0, 0));
    EXPECT_EQ(r.runs,
              (std::vector<Args>{{"-t", opts, "-b", c.want}, {"-t", opts, "-b", "-h", c.want}}));
  }
}

TEST(Screen, EmptyTextRunsNothing) {
  RecordingScreen r;
  // Any run would fail, so a success here also proves nothing was run.
  r.fail = "exit status 1";
  EXPECT_TRUE(r.screen.Text(0, 0, 20, "", 0, 0));
  EXPECT_TRUE(r.screen.InvertedText(0, 0, 20, "", 0, 0));
  EXPECT_TRUE(r.runs.empty());
}

TEST(Screen, CommandLinesOfTheOtherOperations) {
  struct Case {
    const char* name;
    std::function<Status(Screen&)> op;
    std::vector<Args> want;
  } cases[] = {
      {"clear all", [](Screen& s) { return s.ClearAll(); }, {{"-c", "-b"}}},
      {"image",
       [](Screen& s) { return s.Image("/c/a.jpg", 12, 34, 200, 300, 0); },
       {{"-g", "file=/c/a.jpg,w=200,x=12,y=34", "-b"}}},
      {"image as high as allotted",
       [](Screen& s) { return s.Image("/c/a.jpg", 1, 2, 3, 300, 300); },
       {{"-g", "file=/c/a.jpg,w=3,x=1,y=2", "-b"}}},
      {"image with no path", [](Screen& s) { return s.Image("", 1, 2, 3, 4, 0); }, {}},
      {"clear rect puts top first",
       [](Screen& s) { return s.ClearRect(10, 20, 30, 40); },
       {{"-k", "top=20,left=10,width=30,height=40", "-b"}}},
      {"clear rect of no width", [](Screen& s) { return s.ClearRect(10, 20, 0, 40); }, {}},
      {"clear rect of negative height", [](Screen& s) { return s.ClearRect(10, 20, 30, -1); }, {}},
      {"refresh", [](Screen& s) { return s.Refresh(); }, {{"-s"}}},
      {"refresh rect",
       [](Screen& s) { return s.RefreshRect(1, 2, 3, 4, Waveform::kDefault); },
       {{"-s", "top=2,left=1,width=3,height=4"}}},
      {"fast refresh rect",
       [](Screen& s) { return s.RefreshRect(1, 2, 3, 4, Waveform::kFast); },
       {{"-s", "top=2,left=1,width=3,height=4", "-W", "A2"}}},
      {"empty refresh rect refreshes everything",
       [](Screen& s) { return s.RefreshRect(1, 2, 0, 4, Waveform::kFast); },
       {{"-s"}}},
  };
  // Each case's want list is compared whole, so an extra or reordered argument fails it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingScreen r;
    EXPECT_TRUE(c.op(r.screen));
    EXPECT_EQ(r.runs, c.want);
  }
}

TEST(Screen, ImageTallerThanAllottedIsRefusedWithoutRunning) {
  RecordingScreen r;
  // A drawn height of 300 against 299 allotted is refused before the runner is reached, so runs
  // stays empty.
  auto s = r.screen.Image("/c/a.jpg", 12, 34, 200, 300, 299);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "fbink image: /c/a.jpg: refused, drawn height 300px (w=200) exceeds the 299px "
            "allotted at (12,34)");
  EXPECT_TRUE(r.runs.empty());
}

TEST(Screen, EachOperationWrapsTheRunnerErrorWithItsPrefix) {
  struct Case {
    const char* name;
    std::function<Status(Screen&)> op;
    const char* want;
  } cases[] = {
      {"clear", [](Screen& s) { return s.ClearAll(); }, "fbink clear"},
      {"text", [](Screen& s) { return s.Text(0, 0, 10, "a", 0, 0); }, "fbink text"},
      {"inverted", [](Screen& s) { return s.InvertedText(0, 0, 10, "a", 0, 0); }, "fbink text"},
      {"image", [](Screen& s) { return s.Image("/a.png", 0, 0, 1, 1, 0); }, "fbink image"},
      {"clear rect", [](Screen& s) { return s.ClearRect(0, 0, 1, 1); }, "fbink clear rect"},
      {"refresh", [](Screen& s) { return s.Refresh(); }, "fbink refresh"},
      {"refresh rect", [](Screen& s) { return s.RefreshRect(0, 0, 1, 1, Waveform::kDefault); },
       "fbink refresh rect"},
      {"empty refresh rect falls back to refresh",
       [](Screen& s) { return s.RefreshRect(0, 0, 1, 0, Waveform::kDefault); }, "fbink refresh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingScreen r;
    // Every run fails with "boom", so each operation returns the runner's error wrapped once by
    // runCommand's wording and once by its own prefix.
    r.fail = "boom";
    auto s = c.op(r.screen);
    ASSERT_FALSE(s);
    // The empty refresh rect case also runs only once, since RefreshRect hands it to Refresh
    // instead of running twice.
    ASSERT_EQ(r.runs.size(), 1u);
    // The runner's error inside the command line, inside the operation's.
    EXPECT_EQ(s.error().message(), Sprintf("%s: run /opt/fbink %v: boom", c.want, r.runs[0]));
    ASSERT_NE(s.error().cause(), nullptr);
    // Two levels down: the operation's error wraps the command-line error, which wraps the
    // runner's own.
    ASSERT_NE(s.error().cause()->cause(), nullptr);
    EXPECT_EQ(s.error().cause()->cause()->message(), "boom");
  }
}

TEST(Screen, NewScreenRunsTheToolThroughRunCommand) {
  // The path does not exist, so ClearAll can only fail; the message shows that runCommand, not a
  // recorder, ran it.
  auto screen = NewScreen("/nonexistent/fbink", Font{"/f.ttf"}, 600, 800);
  EXPECT_EQ(screen->widthPx(), 600);
  EXPECT_EQ(screen->heightPx(), 800);
  EXPECT_EQ(screen->font().Regular, "/f.ttf");
  auto s = screen->ClearAll();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "fbink clear: run /nonexistent/fbink [-c -b]: fork/exec /nonexistent/fbink: no such "
            "file or directory");
}

// A folder with a stand-in tool that logs its arguments one per line.
class RunCommandTest : public ::testing::Test {
 protected:
  // The script logs each argument on its own line next to itself, logs "stdin" only if a line can
  // be read from standard input, and exits with FBINK_STATUS or 0.
  void SetUp() override {
    dir_ = tmp_.path();
    tool_ = dir_ + "/fbink";
    std::ofstream(tool_)
        << "#!/bin/sh\n"
           "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$(dirname \"$0\")/log\"; done\n"
           "read line && echo stdin >> \"$(dirname \"$0\")/log\"\n"
           "exit \"${FBINK_STATUS:-0}\"\n";
    // Without the execute bit runCommand could not start the script; the permission test relies on
    // exactly that with a second file.
    ASSERT_EQ(chmod(tool_.c_str(), 0755), 0);
  }
  // The child inherits the environment, so the status must not leak into later tests.
  void TearDown() override { unsetenv("FBINK_STATUS"); }
  std::string log() {
    std::ifstream in(dir_ + "/log");
    // Reads the whole log; it is empty if the script never ran or got no arguments.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  TempDir tmp_{"ui-run"};

  std::string dir_, tool_;
};

TEST_F(RunCommandTest, PassesEachArgumentAsIsWithoutAShell) {
  // Each argument holds something a shell would split, expand or drop: a space, a variable with a
  // semicolon, an empty string and a glob.
  ASSERT_TRUE(runCommand(tool_, {"-t", "a b", "$HOME;x", "", "*"}));
  // No "stdin" line: standard input is not connected.
  EXPECT_EQ(log(), "-t\na b\n$HOME;x\n\n*\n");
}

TEST_F(RunCommandTest, ExitStatusAndCannotStartAreWrappedWithTheCommandLine) {
  // The third argument of setenv overwrites any existing value, so the script exits with status 3.
  setenv("FBINK_STATUS", "3", 1);
  auto s = runCommand(tool_, {"-c", "-b"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "run " + tool_ + " [-c -b]: exit status 3");
  ASSERT_NE(s.error().cause(), nullptr);
  EXPECT_EQ(s.error().cause()->message(), "exit status 3");

  std::string plain = dir_ + "/plain";
  // Written without chmod, so the file exists but cannot be executed, which gives permission
  // denied rather than not found.
  std::ofstream(plain) << "#!/bin/sh\n";
  auto not_exec = runCommand(plain, {"-s"});
  ASSERT_FALSE(not_exec);
  EXPECT_EQ(not_exec.error().message(),
            "run " + plain + " [-s]: fork/exec " + plain + ": permission denied");
  EXPECT_TRUE(not_exec.error().Is(ErrorKind::kPermission));

  // No arguments formats as "[]" in the message.
  auto missing = runCommand(dir_ + "/none", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "run " + dir_ + "/none []: fork/exec " + dir_ + "/none: no such file or directory");
  // The error kind is kept through the wrapping, so callers can test for a missing file without
  // reading the text.
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotExist));
}

}  // namespace
}  // namespace opds::ui
