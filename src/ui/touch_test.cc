/*
 * Tests finding the touchscreen and reading taps from it. bitSet and parseDeviceBlock are checked
 * against tables of inputs, and FindTouchDevice against devices files written into a temporary
 * folder. ReadTaps is checked against regular files and pipes that hold hand-built event records,
 * in both layouts. Records and OneTap build those raw records, and Taken empties the queue without
 * blocking. Pipes control when input arrives and ends; cancellation ends a reader blocked on input
 * or on a full queue; an injected TapClock shows wall-clock stamps landing on the monotonic clock.
 */
#include "ui/touch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testsupport/temp_dir.h"

namespace opds::ui {
namespace {

using opds::testing::TempDir;

using namespace std::chrono_literals;

// Each case traces bitSet: the word index is bit / wordBits counted from the end, then the bit
// within that word is bit % wordBits.
TEST(BitSet, WordsAreMostSignificantFirst) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    int bit, wordBits;
    bool want;
  } cases[] = {
      {"bit 53 is bit 21 of the first of two words", {"200000", "0"}, 53, 32, true},
      {"the Kindle panel", {"2608000", "3"}, 53, 32, true},
      {"bit 53 unset", {"2408000", "3"}, 53, 32, false},
      {"low word", {"0", "2"}, 1, 32, true},
      {"one word cannot hold bit 53", {"ffffffff"}, 53, 32, false},
      {"three words", {"1", "0", "0"}, 64, 32, true},
      {"not hexadecimal", {"2608g00", "3"}, 53, 32, false},
      {"0x prefix is not hexadecimal", {"0x200000", "3"}, 53, 32, false},
      {"empty word", {"", "3"}, 53, 32, false},
      {"upper case digits", {"20000A", "0"}, 33, 32, true},
      {"a wide word parses in full but only its bit counts",
       {"ffffffff00000000", "0"},
       32,
       32,
       false},
      {"no words", {}, 0, 32, false},
      {"negative bit", {"ffffffff"}, -1, 32, false},
      {"64-bit words: one word holds bit 53", {"260800000000003"}, 53, 64, true},
      {"64-bit words: unset", {"240800000000003"}, 53, 64, false},
      {"64-bit words: second word", {"1", "0"}, 64, 64, true},
  };
  // For "three words", bit 64 with 32-bit words gives index 2, the first word "1" and its bit 0,
  // which is set. For the wide word, bit 32 gives index 1, the word ffffffff00000000 and its bit
  // 0, which is clear.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bitSet(c.words, c.bit, c.wordBits), c.want);
  }
}

// Checks that handlers split on spaces and tabs, that only the last event handler and the last ABS
// line count, and that a prefix must open its line exactly.
TEST(DeviceBlock, HandlersAndAbsBitmap) {
  struct Case {
    const char* name;
    std::string block;
    DeviceBlock want;
  } cases[] = {
      {"touch panel",
       "I: Bus=0000 Vendor=0000 Product=0000 Version=0000\nN: Name=\"cyttsp\"\n"
       "H: Handlers=kbd event1 \nB: EV=b\nB: ABS=2608000 3\n",
       {"event1", {"2608000", "3"}, true}},
      {"last event handler wins", "H: Handlers=event2 mouse0\tevent3\n", {"event3", {}, true}},
      {"no event handler", "H: Handlers=kbd mouse0\nB: ABS=3\n", {"", {"3"}, false}},
      {"last ABS line wins", "B: ABS=1 2\nB: ABS=  7\n", {"", {"7"}, false}},
      {"lines must start with the prefix",
       " H: Handlers=event1\nX B: ABS=1\nB: ABS =1\n",
       {"", {}, false}},
      {"bare word event counts", "H: Handlers=event\n", {"event", {}, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceBlock got = parseDeviceBlock(c.block);
    EXPECT_EQ(got.handler, c.want.handler);
    EXPECT_EQ(got.absWords, c.want.absWords);
    EXPECT_EQ(got.found, c.want.found);
  }
}

// A fresh folder, removed afterwards.
class FolderTest : public ::testing::Test {
 protected:
  // Writes a file into the temporary folder and returns its path.
  std::string write(const std::string& name, const std::string& text) {
    return tmp_.Write(name, text);
  }
  // Declared before dir_, so it is constructed before dir_ is initialized from its path.
  TempDir tmp_{"ui-touch"};
  const std::string dir_ = tmp_.path();
};

using FindTouchDeviceTest = FolderTest;

// An event handler but no ABS line, so absWords stays empty and the block is skipped.
const char kKeys[] =
    "I: Bus=0000 Vendor=0000 Product=0000 Version=0000\n"
    "N: Name=\"gpio-keys\"\n"
    "H: Handlers=kbd event0\n"
    "B: EV=3\n"
    "B: KEY=100000 0 0 0\n";
// Has a handler and an ABS bitmap, but the bit tested for is clear, as in the "bit 53 unset" case
// above.
const char kTouchUnsetFirst[] =
    "N: Name=\"pen\"\n"
    "H: Handlers=event2\n"
    "B: ABS=2408000 3\n";
// The block that qualifies: handler event1 with the bit set.
const char kTouch[] =
    "I: Bus=0000 Vendor=0000 Product=0000 Version=0000\n"
    "N: Name=\"cyttsp\"\n"
    "H: Handlers=kbd event1\n"
    "B: PROP=0\n"
    "B: ABS=2608000 3\n";

TEST_F(FindTouchDeviceTest, FirstBlockWithMultiTouchXWins) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"touch after keys and an unset bitmap",
       std::string(kKeys) + "\n" + kTouchUnsetFirst + "\n" + kTouch + "\n", "/dev/input/event1"},
      {"two touch panels", std::string(kTouch) + "\n" + "H: Handlers=event5\nB: ABS=200000 0\n",
       "/dev/input/event1"},
      {"bit set but no event handler is passed over",
       "H: Handlers=kbd\nB: ABS=2608000 3\n\nH: Handlers=event4\nB: ABS=2608000 3",
       "/dev/input/event4"},
      {"blocks split at blank lines only", "H: Handlers=event1\n\nB: ABS=2608000 3\n", ""},
      {"single word bitmap", "H: Handlers=event1\nB: ABS=ffffffff\n", ""},
      {"empty file", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = write("devices", c.text);
    // Passing 32 makes the results independent of the host's long; an empty want marks a file with
    // no touchscreen.
    auto got = FindTouchDevice(path, 32);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(),
                "no touchscreen found in " + path + ": no device advertises ABS_MT_POSITION_X");
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST_F(FindTouchDeviceTest, SixtyFourBitWordsAndUnreadableFile) {
  std::string path = write("devices", "H: Handlers=event3\nB: ABS=260800000000003\n");
  // As one 64-bit word the bitmap holds the bit; read as 32-bit words it has only word 0, so the
  // bit's index is out of range.
  auto wide = FindTouchDevice(path, 64);
  ASSERT_TRUE(wide);
  EXPECT_EQ(*wide, "/dev/input/event3");
  EXPECT_FALSE(FindTouchDevice(path, 32));

  auto missing = FindTouchDevice(dir_ + "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "read " + dir_ + "/none: open " + dir_ + "/none: no such file or directory");
  // The read error keeps its not-exist kind through the %w wrapping.
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotExist));
}

// Raw records of `layout` (little-endian, as the decoder expects).
std::string Records(EventLayout layout, std::vector<std::array<int32_t, 3>> events) {
  std::string out;
  for (const auto& [type, code, value] : events) {
    std::string r(layout.size, '\0');
    const auto v = static_cast<uint32_t>(value);
    const char bytes[8] = {static_cast<char>(type),    static_cast<char>(type >> 8),
                           static_cast<char>(code),    static_cast<char>(code >> 8),
                           static_cast<char>(v),       static_cast<char>(v >> 8),
                           static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
    std::memcpy(r.data() + layout.typeOffset, bytes, sizeof bytes);
    out += r;
  }
  return out;
}

// Six records that the decoder reads as one tap at (x, y); the tap is complete only with the
// closing records, which the "lift cut short" case relies on.
std::string OneTap(EventLayout layout, int x, int y) {
  return Records(layout, {{3, 57, 5}, {3, 53, x}, {3, 54, y}, {0, 0, 0}, {3, 57, -1}, {0, 0, 0}});
}

std::vector<Tap> Taken(TapQueue& taps) {
  std::vector<Tap> out;
  while (auto t = taps.TryPop()) out.push_back(*t);
  return out;
}

// Each test runs once for every layout instantiated below.
class ReadTapsTest : public FolderTest, public ::testing::WithParamInterface<EventLayout> {};

TEST_P(ReadTapsTest, FileEndsAtARecordBoundaryOrInsideOne) {
  const EventLayout layout = GetParam();
  std::string two = OneTap(layout, 100, 200) + OneTap(layout, 7, 8);
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<Tap> want;
  } cases[] = {
      {"boundary", two, {{100, 200}, {7, 8}}},
      {"inside a record", two + std::string(layout.size - 1, '\0'), {{100, 200}, {7, 8}}},
      {"lift cut short", two.substr(0, two.size() - 2 * layout.size + 3), {{100, 200}}},
      {"empty", "", {}},
  };
  // In "inside a record", the trailing partial record is dropped at end of input. In "lift cut
  // short", the second tap's fifth record keeps only 3 bytes, so that tap never completes and only
  // the first is queued.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A regular file read to its end, which ReadTaps treats as success.
    auto device = TouchDevice::Open(write("event0", c.bytes));
    ASSERT_TRUE(device);
    TapQueue taps;
    EXPECT_TRUE(ReadTaps(Context::Background(), *device, taps, layout));
    EXPECT_EQ(Taken(taps), c.want);
  }
}

TEST_P(ReadTapsTest, PipeDeliveredInPiecesWithAFullQueue) {
  const EventLayout layout = GetParam();
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  TouchDevice device(p[0], "pipe");
  // Two places for ten taps make the reader block in Push while the test pops.
  TapQueue taps(2);
  Status result;
  std::thread reader([&] { result = ReadTaps(Context::Background(), device, taps, layout); });

  // Ten taps written a few bytes at a time: the reader must wait for room
  // in the two-place queue and drop none.
  std::string bytes;
  for (int i = 0; i < 10; ++i) bytes += OneTap(layout, i, 10 * i);
  std::thread writer([&] {
    // Five-byte writes split records across reads, so ReadTaps must put the pieces back together.
    for (size_t i = 0; i < bytes.size(); i += 5) {
      size_t n = std::min<size_t>(5, bytes.size() - i);
      ASSERT_EQ(::write(p[1], bytes.data() + i, n), static_cast<ssize_t>(n));
    }
    // Closing the write end gives the reader end of input, so it returns Ok.
    close(p[1]);
  });
  std::vector<Tap> got;
  for (int i = 0; i < 10; ++i) {
    auto tap = taps.Pop(Context::Background());
    ASSERT_TRUE(tap);
    // The queue never holds more than its capacity.
    EXPECT_LE(taps.size(), 2u);
    got.push_back(*tap);
  }
  writer.join();
  reader.join();
  EXPECT_TRUE(result);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], (Tap{i, 10 * i}));
}

INSTANTIATE_TEST_SUITE_P(Layouts, ReadTapsTest,
                         ::testing::Values(kArm32EventLayout, kNativeEventLayout),
                         [](const auto& p) {
                           return std::to_string(p.index) + "Size" + std::to_string(p.param.size);
                         });

using ReadTapsErrorTest = FolderTest;

TEST_F(ReadTapsErrorTest, AFailedReadIsWrapped) {
  // A directory opens for reading, but reading it fails with EISDIR.
  int fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  // The message uses the name given here, not the path that was opened.
  TouchDevice device(fd, "/dev/input/event9");
  TapQueue taps;
  auto s = ReadTaps(Context::Background(), device, taps);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "read touch event: read /dev/input/event9: is a directory");
  EXPECT_EQ(s.error().Errno(), EISDIR);

  auto missing = TouchDevice::Open(dir_ + "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir_ + "/none: no such file or directory");
}

TEST(ReadTapsCancel, EndsWhileWaitingForInputOrForRoom) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  TouchDevice device(p[0], "pipe");
  auto [ctx, cancel] = WithCancel(Context::Background());
  TapQueue taps(1);
  Status result;
  std::thread reader([&, ctx = ctx] { result = ReadTaps(ctx, device, taps, kNativeEventLayout); });

  // Two taps: the first fills the queue, the second waits for room.
  std::string bytes = OneTap(kNativeEventLayout, 1, 1) + OneTap(kNativeEventLayout, 2, 2);
  ASSERT_EQ(::write(p[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // Wait returns the first tap; Pop then takes the second, which the reader pushed once room
  // appeared.
  auto first = taps.Wait(Context::Background());
  ASSERT_EQ(first.event, TapQueue::Event::kTap);
  EXPECT_EQ(first.tap, (Tap{1, 1}));
  // Now the reader has the second tap queued and waits on the open pipe.
  auto second = taps.Pop(Context::Background());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (Tap{2, 2}));
  // The reader is now waiting in poll on an open, empty pipe, and only the cancellation can end
  // that wait.
  cancel();
  reader.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(IsCanceled(result.error()));
  // The pipe is closed only after the reader returned, so end of input cannot race the
  // cancellation.
  close(p[1]);

  // Blocked on a full queue.
  int q[2];
  ASSERT_EQ(pipe(q), 0);
  TouchDevice device2(q[0], "pipe2");
  auto [ctx2, cancel2] = WithCancel(Context::Background());
  // Full before the reader starts, so that its first tap has nowhere to go
  // and only the cancellation can end its wait.
  TapQueue full(1);
  ASSERT_TRUE(full.Push(Context::Background(), Tap{9, 9}));
  // Input is ready, so the reader decodes the first tap and then waits in Push.
  ASSERT_EQ(::write(q[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  std::thread reader2(
      [&, ctx2 = ctx2] { result = ReadTaps(ctx2, device2, full, kNativeEventLayout); });
  // Even a cancel that comes before the reader polls gives the same result, through the ctx check
  // that follows poll.
  cancel2();
  reader2.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(IsCanceled(result.error()));
  // None of the reader's taps got in; only the prefilled one remains.
  EXPECT_EQ(Taken(full), (std::vector<Tap>{{9, 9}}));
  close(q[1]);
}

// A tap's time on the monotonic clock, whatever the wall clock did.
TEST(MonotonicStamp, WallStampsMoveByTheClocksDifferenceWithinBounds) {
  // Fixed clock readings in microseconds: the wall clock at 1700000000 s and the monotonic one at
  // 5000 s.
  constexpr int64_t kWall = int64_t{1700000000} * 1000000, kMono = int64_t{5000} * 1000000;
  struct Case {
    const char* name;
    int64_t stamp;
    bool monotonic;
    int64_t want;
  } cases[] = {
      {"no stamp stays none", 0, false, 0},
      {"a wall stamp 300 ms old", kWall - 300000, false, kMono - 300000},
      {"a monotonic stamp is kept", kMono - 300000, true, kMono - 300000},
      {"a wall stamp in the future (the clock stepped back meanwhile)", kWall + 5000000, false,
       kMono},
      {"a wall stamp two minutes old (the clock stepped forward meanwhile)", kWall - 120000000,
       false, kMono},
      {"just within the longest wait", kWall - kMaxTapAgeUs, false, kMono - kMaxTapAgeUs},
      {"a monotonic stamp older than the longest wait", kMono - kMaxTapAgeUs - 1, true, kMono},
      {"the largest stamp", INT64_MAX, false, kMono},
  };
  // In the 300 ms case the offset is kWall - kMono, so the stamp becomes kMono - 300000; for
  // INT64_MAX the result lands after kMono and is replaced by it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(monotonicStamp(c.stamp, c.monotonic, kWall, kMono), c.want);
  }
}

// One tap whose records are stamped at `us` on the wall clock.
std::string StampedTap(EventLayout layout, int x, int y, int64_t us) {
  std::string bytes = OneTap(layout, x, y);
  // The bytes before typeOffset hold the stamp in two equal halves, seconds then microseconds,
  // each little-endian.
  const size_t half = layout.typeOffset / 2;
  for (size_t at = 0; at < bytes.size(); at += layout.size) {
    for (size_t k = 0; k < half; ++k) {
      bytes[at + k] = static_cast<char>((us / 1000000) >> (8 * k));
      bytes[at + half + k] = static_cast<char>((us % 1000000) >> (8 * k));
    }
  }
  return bytes;
}

// After the wall clock steps back two minutes (a time sync), the events'
// stamps follow it; the reader turns them into monotonic times all the same,
// and a record stamped before the step reads as made when it was read.
TEST(ReadTaps, WallClockStampsAreQueuedOnTheMonotonicClock) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  TouchDevice device(p[0], "pipe");
  EXPECT_FALSE(device.monotonicStamps());
  // The wall clock stood at wallBefore until it stepped back 120 s to wall.
  const int64_t wallBefore = int64_t{1700000000} * 1000000, mono = int64_t{5000} * 1000000;
  const int64_t wall = wallBefore - 120000000;  // after the step
  TapClock clock{[&] { return wall; }, [&] { return mono; }};
  // The first tap, stamped 250 ms before the read on the stepped clock, lands at mono - 250000.
  // The second, stamped 100 ms before the step, converts to about 119.9 s after mono, so it gets
  // mono instead.
  std::string bytes = StampedTap(kNativeEventLayout, 1, 2, wall - 250000) +
                      StampedTap(kNativeEventLayout, 3, 4, wallBefore - 100000);
  ASSERT_EQ(::write(p[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(p[1]);
  TapQueue taps;
  ASSERT_TRUE(ReadTaps(Context::Background(), device, taps, kNativeEventLayout, clock));
  EXPECT_EQ(Taken(taps), (std::vector<Tap>{{1, 2, mono - 250000}, {3, 4, mono}}));
}

TEST(TouchReader, PutsTapsAndItsEndIntoTheQueue) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  TapQueue taps;
  {
    // The reader's thread starts reading the pipe at once; the queue outlives the reader.
    TouchReader reader(Context::Background(), TouchDevice(p[0], "pipe"), taps);
    std::string bytes = OneTap(kNativeEventLayout, 4, 5);
    ASSERT_EQ(::write(p[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // Closing the write end ends the input, so the reader finishes with Ok.
    close(p[1]);
    auto next = taps.Wait(Context::Background());
    ASSERT_EQ(next.event, TapQueue::Event::kTap);
    EXPECT_EQ(next.tap, (Tap{4, 5}));
    next = taps.Wait(Context::Background());
    ASSERT_EQ(next.event, TapQueue::Event::kReaderEnded);
    EXPECT_TRUE(next.result);
  }

  // Stopped while the device is still open: the end is the cancellation.
  int q[2];
  ASSERT_EQ(pipe(q), 0);
  TapQueue taps2;
  {
    TouchReader reader(Context::Background(), TouchDevice(q[0], "pipe"), taps2);
    // Stop cancels the reader waiting on the open pipe; the second call and the destructor's call
    // find nothing left to do.
    reader.Stop();
    reader.Stop();
  }
  // By now the end is queued, so a deadline of now is enough.
  auto next = taps2.Wait(Context::Background(), Clock::now());
  ASSERT_EQ(next.event, TapQueue::Event::kReaderEnded);
  ASSERT_FALSE(next.result);
  EXPECT_TRUE(IsCanceled(next.result.error()));
  // The reader closed the device when it stopped.
  EXPECT_EQ(fcntl(q[0], F_GETFD), -1);
  // The write end is closed only now, so the reader's end was the cancellation and not end of
  // input.
  close(q[1]);
}

}  // namespace
}  // namespace opds::ui
