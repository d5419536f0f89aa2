/*
 * Tests TapDecoder by turning short event lists into raw records of a chosen layout and feeding
 * them one by one. Record writes type, code and value little-endian at the layout's type offset
 * and fills every other byte with 0xAB. The finger cases run once per layout through a
 * parameterised suite. Separate tests cover short records, the lift record's time stamp, and byte
 * literals written out in the 32-bit ARM shape.
 */
#include "ui/evdev.h"

#include <gtest/gtest.h>
#include <linux/input.h>

#include <algorithm>
#include <cstring>

namespace opds::ui {
namespace {

// Event types the decoder must pass over, since it only acts on EV_ABS.
constexpr uint16_t kEvSyn = 0, kEvKey = 1;
// Linux's SYN_REPORT, BTN_TOUCH and ABS_X codes; ABS_X is an EV_ABS code the decoder does not
// follow.
constexpr uint16_t kSynReport = 0, kBtnTouch = 0x14a, kAbsX = 0;

// One event as its three fields, before Record encodes it in a layout.
struct Ev {
  uint16_t type, code;
  int32_t value;
};
Ev Abs(uint16_t code, int32_t value) { return {kEvAbs, code, value}; }
Ev Slot(int32_t s) { return Abs(kAbsMtSlot, s); }
Ev Id(int32_t id) { return Abs(kAbsMtTrackingId, id); }
Ev X(int32_t v) { return Abs(kAbsMtPositionX, v); }
Ev Y(int32_t v) { return Abs(kAbsMtPositionY, v); }
Ev Sync() { return {kEvSyn, kSynReport, 0}; }

// One raw record of `layout`, little-endian, with a time stamp of 0xAB bytes
// that the decoder must skip.
std::vector<uint8_t> Record(EventLayout layout, Ev e) {
  // The 0xAB filler makes the stamp and any padding non-zero, so a decoder that reads its fields
  // from the wrong offset gets a wrong type or code.
  std::vector<uint8_t> r(layout.size, 0xAB);
  uint8_t* p = r.data() + layout.typeOffset;
  // Casting to unsigned first lets the shifts below split a negative value such as -1 into four
  // 0xFF bytes.
  const auto v = static_cast<uint32_t>(e.value);
  // Lowest byte first in each field: for example, code 57 (the tracking id) is written as 57 then
  // 0.
  const uint8_t bytes[8] = {static_cast<uint8_t>(e.type),  static_cast<uint8_t>(e.type >> 8),
                            static_cast<uint8_t>(e.code),  static_cast<uint8_t>(e.code >> 8),
                            static_cast<uint8_t>(v),       static_cast<uint8_t>(v >> 8),
                            static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
  std::memcpy(p, bytes, sizeof bytes);
  return r;
}

// The native layout must match the kernel's struct input_event on the machine that runs the test.
TEST(EventLayout, NativeIsTheTargetsInputEvent) {
  EXPECT_EQ(kNativeEventLayout.size, sizeof(struct input_event));
  // With an 8-byte long, each half of the time stamp is 8 bytes, so the type sits at 16 and the
  // record is 24 bytes; otherwise it has the 32-bit ARM shape.
  if (sizeof(long) == 8) {
    EXPECT_EQ(kNativeEventLayout.size, 24u);
    EXPECT_EQ(kNativeEventLayout.typeOffset, 16u);
  } else {
    EXPECT_EQ(kNativeEventLayout.size, kArm32EventLayout.size);
    EXPECT_EQ(kNativeEventLayout.typeOffset, kArm32EventLayout.typeOffset);
  }
  // The helper agrees with the kernel's own struct on this machine.
  struct input_event ev {};
  ev.type = kEvAbs;
  ev.code = kAbsMtTrackingId;
  ev.value = -1;
  std::vector<uint8_t> raw(sizeof ev);
  std::memcpy(raw.data(), &ev, sizeof ev);
  auto mine = Record(kNativeEventLayout, Id(-1));
  // Only the bytes from the type onward are compared, because the kernel struct's stamp is zero
  // while Record fills it with 0xAB.
  const auto from = static_cast<long>(kNativeEventLayout.typeOffset);
  EXPECT_TRUE(std::equal(raw.begin() + from, raw.end(), mine.begin() + from));
}

struct FingerCase {
  const char* name;
  std::vector<Ev> events;
  std::vector<Tap> want;
};

// Each case starts from a fresh decoder, and want lists the taps in order. Positions reported
// before a tracking id are kept in that slot's entry. A lift in a slot other than the followed one
// yields nothing, but the followed finger can still tap later. A lift that is never preceded by an
// id is not followed. A lift with only X known ends the touch without a tap, and the next id
// starts fresh.
const FingerCase kFingerCases[] = {
    {"one finger", {Id(5), X(100), Y(200), Sync(), Id(-1), Sync()}, {{100, 200}}},
    {"positions before the tracking id, last one counts",
     {X(10), Y(20), Id(7), Sync(), X(11), Sync(), Y(22), Sync(), Id(-1)},
     {{11, 22}}},
    {"a swipe taps where it ends", {Id(1), X(0), Y(0), X(500), Y(900), Id(-1)}, {{500, 900}}},
    {"second finger lifted first yields nothing, then the first",
     {Slot(0), Id(1), X(10), Y(20), Slot(1), Id(2), X(300), Y(400), Id(-1), Slot(0), X(15), Id(-1)},
     {{15, 20}}},
    {"first finger lifted first taps, the second does not",
     {Slot(0), Id(1), X(10), Y(20), Slot(1), Id(2), X(300), Y(400), Slot(0), Id(-1), Slot(1),
      Id(-1)},
     {{10, 20}}},
    {"lift with only X ends the touch without a tap",
     {Id(1), X(10), Id(-1), Id(2), X(30), Y(40), Id(-1)},
     {{30, 40}}},
    {"lift with no positions", {Id(1), Id(-1)}, {}},
    {"lift in a slot never followed", {Slot(3), X(1), Y(2), Id(-1)}, {}},
    {"positions of an ended slot are forgotten",
     {Id(1), X(10), Y(20), Id(-1), Id(2), Id(-1)},
     {{10, 20}}},
    {"other types and codes change nothing",
     {Id(1),
      X(10),
      Y(20),
      {kEvKey, kBtnTouch, 1},
      {kEvKey, kAbsMtPositionX, 999},
      {kEvSyn, kAbsMtTrackingId, -1},
      Abs(kAbsX, 77),
      Abs(kAbsMtPositionX + 10, 5),
      Id(-1)},
     {{10, 20}}},
    {"a key event with the slot code does not switch slots",
     {Id(1), X(10), Y(20), {kEvKey, kAbsMtSlot, 4}, Id(-1)},
     {{10, 20}}},
    {"two touches in a row",
     {Id(1), X(1), Y(2), Id(-1), Id(2), X(3), Y(4), Id(-1)},
     {{1, 2}, {3, 4}}},
    {"negative positions pass through", {Id(1), X(-5), Y(-6), Id(-1)}, {{-5, -6}}},
    {"touch already under way when reading starts",
     {X(10), Y(20), Id(-1), Id(3), X(1), Y(1), Id(-1)},
     {{1, 1}}},
};

// The parameter is the record layout that every test in the suite encodes and decodes with.
class DecoderTest : public ::testing::TestWithParam<EventLayout> {};

// Every event is encoded in the parameter's layout, and any tap must come from a tracking-id
// record with a negative value.
TEST_P(DecoderTest, FingerSequences) {
  for (const auto& c : kFingerCases) {
    SCOPED_TRACE(c.name);
    TapDecoder decoder = NewTapDecoder(GetParam());
    std::vector<Tap> got;
    for (const Ev& e : c.events) {
      auto record = Record(GetParam(), e);
      if (auto tap = decoder.Feed(record)) {
        // Only the position is copied, because Tap's == also compares TimeUs, which here comes
        // from the 0xAB filler.
        got.push_back(Tap{tap->X, tap->Y});  // the filler stamp is checked elsewhere
        // Emitted at the lift itself.
        EXPECT_EQ(e.code, kAbsMtTrackingId);
        EXPECT_LT(e.value, 0);
      }
    }
    EXPECT_EQ(got, c.want);
  }
}

// A record one byte short, or an empty one, must leave the decoder's state as it was.
TEST_P(DecoderTest, ShortRecordsAreIgnored) {
  TapDecoder decoder = NewTapDecoder(GetParam());
  for (Ev e : {Id(1), X(10), Y(20)}) EXPECT_FALSE(decoder.Feed(Record(GetParam(), e)));
  auto lift = Record(GetParam(), Id(-1));
  // Dropping the last value byte leaves the record one byte shorter than layout.size.
  lift.pop_back();
  EXPECT_FALSE(decoder.Feed(lift));
  EXPECT_FALSE(decoder.Feed({}));
  // The touch is still followed: the whole record ends it.
  auto tap = decoder.Feed(Record(GetParam(), Id(-1)));
  ASSERT_TRUE(tap);
  EXPECT_EQ((Tap{tap->X, tap->Y}), (Tap{10, 20}));
}

// The stamp of the lift record, seconds and microseconds each filling half
// of the bytes before the type, becomes the tap's time.
TEST_P(DecoderTest, TapCarriesTheLiftRecordsTime) {
  const EventLayout layout = GetParam();
  // Each half of the stamp is 4 bytes in the 16-byte layout and 8 bytes in the 24-byte one.
  const size_t half = layout.typeOffset / 2;
  auto stamped = [&](Ev e, int64_t sec, int64_t usec) {
    auto r = Record(layout, e);
    for (size_t i = 0; i < half; ++i) {
      // Seconds go into the first half and microseconds into the second, each little-endian.
      r[i] = static_cast<uint8_t>(static_cast<uint64_t>(sec) >> (8 * i));
      r[half + i] = static_cast<uint8_t>(static_cast<uint64_t>(usec) >> (8 * i));
    }
    return r;
  };
  TapDecoder decoder = NewTapDecoder(layout);
  EXPECT_FALSE(decoder.Feed(stamped(Id(1), 1700000000, 1)));
  EXPECT_FALSE(decoder.Feed(stamped(X(5), 1700000000, 2)));
  EXPECT_FALSE(decoder.Feed(stamped(Y(6), 1700000000, 3)));
  // The expected stamp is 1700000001 * 1000000 + 250000 = 1700000001250000 microseconds.
  EXPECT_EQ(decoder.Feed(stamped(Id(-1), 1700000001, 250000)),
            (Tap{5, 6, int64_t{1700000001} * 1000000 + 250000}));

  // A stamp that is no time (negative, or too large for microseconds, as
  // a broken record may hold) gives a tap without a stamp.
  const int64_t huge = layout.typeOffset / 2 >= 8 ? int64_t{1} << 60 : int64_t{-5};
  EXPECT_FALSE(decoder.Feed(stamped(Id(2), 1, 0)));
  EXPECT_FALSE(decoder.Feed(stamped(X(7), 1, 0)));
  EXPECT_FALSE(decoder.Feed(stamped(Y(8), 1, 0)));
  // With 8-byte halves, 1 << 60 seconds times a million no longer fits in int64. With 4-byte
  // halves, the large value would not fit, so -5 is written instead, and its low four bytes are FB
  // FF FF FF.
  EXPECT_EQ(decoder.Feed(stamped(Id(-1), huge, 0)), (Tap{7, 8, 0}));
}

// The explicit {24, 16} layout checks the 24-byte shape even when the native layout is the 16-byte
// one. The index prefix keeps test names distinct when two parameters have the same size.
INSTANTIATE_TEST_SUITE_P(Layouts, DecoderTest,
                         ::testing::Values(kArm32EventLayout, kNativeEventLayout,
                                           EventLayout{24, 16}),
                         [](const auto& p) {
                           // This gives names such as "0Size16" and "2Size24".
                           return std::to_string(p.index) + "Size" + std::to_string(p.param.size);
                         });

// The stamp in x is non-zero, while the lift's stamp is all zero, so the expected tap has TimeUs
// 0. The value bytes 4,3,2,1 read as 0x01020304; FF FF FF 7F is the largest int; four 0xFF bytes
// are -1, the lift.
TEST(Decoder, Arm32RecordBytesAsLaidOut) {
  // Seconds, microseconds, EV_ABS, ABS_MT_POSITION_X = 0x35, value 0x01020304.
  const uint8_t x[16] = {1, 2, 3, 4, 5, 6, 7, 8, 3, 0, 0x35, 0, 4, 3, 2, 1};
  const uint8_t y[16] = {0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0x36, 0, 0xff, 0xff, 0xff, 0x7f};
  const uint8_t id[16] = {0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0x39, 0, 9, 0, 0, 0};
  const uint8_t lift[16] = {0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0x39, 0, 0xff, 0xff, 0xff, 0xff};
  TapDecoder decoder(kArm32EventLayout);
  EXPECT_FALSE(decoder.Feed(id));
  EXPECT_FALSE(decoder.Feed(x));
  EXPECT_FALSE(decoder.Feed(y));
  EXPECT_EQ(decoder.Feed(lift), (Tap{0x01020304, 0x7fffffff}));
}

}  // namespace
}  // namespace opds::ui
