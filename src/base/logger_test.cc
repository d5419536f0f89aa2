/*
 * Tests the log file behind newLogger in a fresh temporary folder per test: stamp format and
 * clock, the bounds at opening and while running, cutting of long texts and errors, control
 * characters, file mode, unopenable paths and concurrent writers. Most checks count bytes exactly,
 * as every line is a 19-byte stamp, a space, the message and a line feed.
 */
#include "base/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/version.h"
#include "testsupport/manual_clock.h"
#include "testsupport/temp_dir.h"

namespace opds {
namespace {

// True for a time stamp of the form "2006-01-02 15:04:05".
bool isStamp(std::string_view s) {
  const std::string_view form = "dddd-dd-dd dd:dd:dd";
  if (s.size() != form.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool digit = s[i] >= '0' && s[i] <= '9';
    if (form[i] == 'd' ? !digit : s[i] != form[i]) return false;
  }
  return true;
}

class LoggerTest : public ::testing::Test {
 protected:
  std::string contents() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  // Replaces the log with `size` bytes of 'x', so a logger starts on a file of known size.
  void fill(size_t size) { std::ofstream(path_, std::ios::binary) << std::string(size, 'x'); }

  const opds::testing::TempDir tmp_{"logger_test"};
  const std::string dir_ = tmp_.path();
  const std::string path_ = dir_ + "/opds.log";
};

// The stamp of each line, checked against the clock around the call.
TEST_F(LoggerTest, LinesCarryALocalTimeStampAndAreAppended) {
  std::ofstream(path_) << "old line\n";
  auto log = newLogger(path_);
  // The stamp has fixed width with fields from year down to second, so string order is time order
  // and before <= stamp <= after brackets it.
  std::string before = logTime(std::time(nullptr));
  log->Printf("start: opds %s", opds::version);
  log->Printf("error: browse: %v", Error("boom"));
  // The line feed becomes '?', keeping one call to one line, and %% prints a single percent.
  log->Printf("two\nlines %d%%", 5);
  std::string after = logTime(std::time(nullptr));
  log->Close();
  // A second Close does nothing, and the Printf after it writes nothing, which the final position
  // check proves.
  log->Close();
  log->Printf("after close");

  std::string text = contents();
  ASSERT_EQ(text.substr(0, 9), "old line\n");
  size_t pos = 9;
  for (std::string want :
       {" start: opds " OPDS_VERSION "\n", " error: browse: boom\n", " two?lines 5%\n"}) {
    SCOPED_TRACE(want);
    ASSERT_LE(pos + 19 + want.size(), text.size());
    std::string stamp = text.substr(pos, 19);
    EXPECT_TRUE(isStamp(stamp)) << stamp;
    EXPECT_LE(before, stamp);
    EXPECT_LE(stamp, after);
    EXPECT_EQ(text.substr(pos + 19, want.size()), want);
    pos += 19 + want.size();
  }
  EXPECT_EQ(pos, text.size());
}

// The stamps come from the clock the logger is given.
TEST_F(LoggerTest, StampsComeFromTheGivenClock) {
  auto clk = std::make_shared<opds::testing::ManualClock>();
  auto log = newLogger(path_, clk);
  log->Printf("start: opds %s", opds::version);
  clk->Advance(std::chrono::seconds(3661));
  log->Printf("entering loop");
  log->Close();
  // The first stamp is recovered from the clock by stepping back the 3661 seconds it was advanced.
  const std::time_t start = static_cast<std::time_t>(clk->WallNowUs() / 1000000) - 3661;
  EXPECT_EQ(contents(), logTime(start) + " start: opds " OPDS_VERSION "\n" + logTime(start + 3661) +
                            " entering loop\n");
}

TEST(LogTime, UsesTheLocalTimeZone) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  // setenv plus tzset changes the zone localtime_r uses; the old TZ is restored at the end, or
  // removed if it was unset.
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(logTime(1709622489), "2024-03-05 07:08:09");
  // A POSIX zone seven hours east of UTC, so the same instant reads seven hours later.
  setenv("TZ", "<+07>-7", 1);
  tzset();
  EXPECT_EQ(logTime(1709622489), "2024-03-05 14:08:09");
  EXPECT_EQ(logTime(1709600000), "2024-03-05 07:53:20");
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(LoggerTest, AFileOverTheLimitIsEmptiedWhenOpened) {
  struct Case {
    const char* name;
    size_t size;
    size_t want_kept;
  } cases[] = {
      {"exactly 64 KiB is kept", 65536, 65536},
      {"one byte more is emptied", 65537, 0},
      {"empty", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fill(c.size);
    auto log = newLogger(path_);
    log->Printf("hello");
    log->Close();
    std::string text = contents();
    // 26 is the 19-byte stamp plus seven bytes: the space, hello and the line feed.
    ASSERT_EQ(text.size(), c.want_kept + 26);
    EXPECT_EQ(text.substr(0, c.want_kept), std::string(c.want_kept, 'x'));
    EXPECT_EQ(text.substr(c.want_kept + 19), " hello\n");
  }
}

// A log that grew past the opening limit while open is emptied by the next
// opening.
TEST_F(LoggerTest, TheOpeningLimitIsCheckedOnlyAtOpening) {
  auto browser = newLogger(path_);
  std::string line(250, 'y');
  // 300 lines of 250 bytes plus stamps exceed 70000 bytes: past the opening limit but far under
  // kLogRunLimit, so nothing moves aside while running.
  for (int i = 0; i < 300; ++i) browser->Printf("%s", line);
  browser->Printf("still here");
  browser->Close();
  EXPECT_GT(contents().size(), 70000u);

  auto again = newLogger(path_);
  again->Printf("error: browse: %s", "x");
  again->Close();
  std::string text = contents();
  // Only the new line remains: 19 stamp bytes, the space, and the 17 bytes of the message with its
  // line feed.
  ASSERT_EQ(text.size(), 20u + 17u);
  EXPECT_EQ(text.substr(19), " error: browse: x\n");
}

// While it runs the log never passes its bound: the full file moves aside
// to PATH.1 and a new one starts; no line is split or lost on the way.
TEST_F(LoggerTest, AFullLogMovesAsideWholeWhileRunning) {
  auto log = newLogger(path_);
  const std::string body(200, 'z');
  constexpr int kLines = 12000;  // about 2.7 MiB of lines
  for (int i = 0; i < kLines; ++i) log->Printf("prefetch: %05d %s", i, body);
  log->Close();

  std::ifstream older(path_ + ".1", std::ios::binary);
  std::stringstream old_text;
  old_text << older.rdbuf();
  const std::string now_text = contents();
  EXPECT_LE(static_cast<long long>(now_text.size()), kLogRunLimit);
  EXPECT_LE(static_cast<long long>(old_text.str().size()), kLogRunLimit);
  // A move happens only when the next line would not fit, so the moved file is filled to within
  // one line (237 bytes with its line feed) of the limit.
  EXPECT_GT(static_cast<long long>(old_text.str().size()), kLogRunLimit - 300);
  // The two files hold the newest lines, in order, each whole.
  std::istringstream lines(old_text.str() + now_text);
  std::string line;
  int want = -1;
  while (std::getline(lines, line)) {
    // A whole line is 19 stamp bytes, 17 for the space, prefix, five-digit number and space, and
    // the 200-byte body.
    ASSERT_EQ(line.size(), 19u + 17u + 200u) << line;
    int at = std::stoi(line.substr(30, 5));
    if (want >= 0) {
      ASSERT_EQ(at, want);
    }
    want = at + 1;
  }
  // The last line read is the last one written, so nothing at the end was lost.
  EXPECT_EQ(want, kLines);
}

// A catalog's text can neither flood the log nor forge a line of it.
TEST_F(LoggerTest, TextsAreCutAndControlsShownAsQuestionMarks) {
  auto log = newLogger(path_);
  const std::string huge(200 * 1024, 't');
  const Error failed("fbink text: run /opt/fbink [-t regular=f,px=40 -b " + huge +
                     "]: exit status 1");
  // The 200 KiB text is cut to 300 characters inside the quotes; the error keeps its first 400 and
  // last 200 characters around a mark with the message's full size.
  log->Printf("render: text %q failed: %v", huge, failed);
  // An embedded line feed followed by a stamp must not start a new line; valid UTF-8 passes
  // unchanged.
  log->Printf("prefetch: %s: %s", "urn:x\n2024-01-01 00:00:00 forged", "\xc3\xa9t\xc3\xa9");
  log->Printf("short %q and %v", "kept", Error("whole"));
  log->Close();

  std::istringstream lines(contents());
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line.substr(20));
  ASSERT_EQ(got.size(), 3u);
  const std::string mark = "…[cut from 204800 bytes]";
  const std::string errMark = Sprintf("…[cut from %d bytes]", failed.message().size());
  const std::string head = "fbink text: run /opt/fbink [-t regular=f,px=40 -b ";
  const std::string end = "]: exit status 1";
  // The head's 400 characters are the command prefix filled out with 't'; the 200-character tail
  // is 't' ending in the exit status.
  EXPECT_EQ(got[0], "render: text \"" + std::string(300, 't') + mark + "\" failed: " + head +
                        std::string(400 - head.size(), 't') + errMark +
                        std::string(200 - end.size(), 't') + end);
  EXPECT_EQ(got[1], "prefetch: urn:x?2024-01-01 00:00:00 forged: \xc3\xa9t\xc3\xa9");
  EXPECT_EQ(got[2], "short \"kept\" and whole");
}

TEST_F(LoggerTest, NewFilesAreCreatedWithMode0644) {
  // With umask 0 the mode given to open shows unmasked; the old mask is put back right after.
  mode_t old = umask(0);
  auto log = newLogger(path_);
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// The descriptors this process has open.
size_t openDescriptors() {
  size_t n = 0;
  // Counting entries before and after shows whether the logger kept a descriptor.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(LoggerTest, AFileThatCannotBeOpenedDropsEveryLine) {
  // open creates no folders, so the descriptor is -1 and every call quietly does nothing.
  auto missing = newLogger(dir_ + "/no/such/folder/opds.log");
  missing->Printf("lost %d", 1);
  missing->Close();
  missing->Close();
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/no"));

  // A folder in place of the file: it stays an empty folder, and the logger
  // holds no descriptor on it.
  size_t before = openDescriptors();
  // Opening a folder for writing fails, so no descriptor is held and nothing is written into it.
  auto folder = newLogger(dir_);
  EXPECT_EQ(openDescriptors(), before);
  folder->Printf("lost");
  folder->Close();
  EXPECT_TRUE(std::filesystem::is_directory(dir_));
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

TEST_F(LoggerTest, ConcurrentWritersNeverInterleaveWithinALine) {
  auto log = newLogger(path_);
  constexpr int kThreads = 8, kLines = 300;  // under the size bound
  // All writers wait on the latch and start together, making overlapping writes likely.
  std::latch go(kThreads);
  {
    // The jthreads join at the end of this block, so Close runs after every line is written.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&log, &go, t] {
        // Long lines, so that a split write would show.
        std::string body(kLogTextRunes, static_cast<char>('a' + t));
        go.arrive_and_wait();
        for (int i = 0; i < kLines; ++i) log->Printf("prefetch: %d %s", t, body);
      });
    }
  }
  log->Close();

  std::istringstream lines(contents());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    // 32 is the stamp (19), the space and prefix (11), the thread digit and a space.
    ASSERT_EQ(line.size(), 32u + kLogTextRunes) << "line " << count;
    ASSERT_TRUE(isStamp(line.substr(0, 19))) << "line " << count;
    ASSERT_EQ(line.substr(19, 11), " prefetch: ") << "line " << count;
    ASSERT_TRUE(line[30] >= '0' && line[30] <= '7' && line[31] == ' ') << "line " << count;
    char want = static_cast<char>('a' + (line[30] - '0'));
    ASSERT_EQ(line.substr(32), std::string(kLogTextRunes, want)) << "line " << count;
  }
  // 2400 lines of about 333 bytes stay under kLogRunLimit, so nothing moves aside and every line
  // must be here.
  EXPECT_EQ(count, kThreads * kLines);
}

// Background tasks may still write while the browser closes its log: their
// lines are whole or dropped, never written to a closed (or reused) file.
TEST_F(LoggerTest, CloseWhileOthersWriteDropsTheLaterLines) {
  auto log = newLogger(path_);
  // The two writers and this thread, which closes as soon as the writers start.
  std::latch go(3);
  std::vector<std::jthread> writers;
  for (int t = 0; t < 2; ++t) {
    writers.emplace_back([&log, &go] {
      go.arrive_and_wait();
      for (int i = 0; i < 2000; ++i) log->Printf("prefetch: cover %d: late", i);
    });
  }
  go.arrive_and_wait();
  log->Close();
  writers.clear();
  log->Printf("after close");
  std::istringstream lines(contents());
  std::string line;
  // Every line is whole and from a writer; the line written after Close is absent.
  while (std::getline(lines, line)) {
    ASSERT_TRUE(isStamp(line.substr(0, 19))) << line;
    ASSERT_NE(line.find(": late"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace opds
