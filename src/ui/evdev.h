#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace opds::ui {

// A tap on the screen: the touch device's own position values, used as
// pixels from the top-left corner with no scaling or rotation, and when the
// finger was lifted.
struct Tap {
  int X = 0;
  int Y = 0;
  // The lift's event time in microseconds, 0 when unknown: the record's own
  // stamp as the decoder gives it (CLOCK_REALTIME unless the device was
  // told otherwise), on CLOCK_MONOTONIC once the reader has queued it.
  int64_t TimeUs = 0;

  bool operator==(const Tap&) const = default;
  std::vector<std::pair<std::string, std::string>> FmtFields() const {
    return {{"X", std::to_string(X)}, {"Y", std::to_string(Y)}};
  }
};

// Where the fields of one Linux input event record lie: the record size and
// the offset of the 16-bit type; the 16-bit code and the 32-bit value follow
// it, all little-endian. The time stamp fills the bytes before the type:
// seconds, then microseconds, each half of them.
struct EventLayout {
  size_t size;
  size_t typeOffset;
};

// The 32-bit ARM record: seconds, microseconds, type, code, value (16 bytes).
inline constexpr EventLayout kArm32EventLayout{16, 8};
// The build target's own struct input_event (16 bytes on 32-bit ARM, 24 on
// x86-64), so that the same reader works on the device and off it.
extern const EventLayout kNativeEventLayout;

// The Linux input constants the decoder looks at.
inline constexpr uint16_t kEvAbs = 3;
inline constexpr uint16_t kAbsMtSlot = 47;
inline constexpr uint16_t kAbsMtPositionX = 53;
inline constexpr uint16_t kAbsMtPositionY = 54;
inline constexpr uint16_t kAbsMtTrackingId = 57;

// Turns the multi-touch slot protocol into taps: a tap is the lift of the
// finger that started a touch, at its last reported position. Other fingers
// touching meanwhile yield nothing. Owned by one reader; not thread-safe.
class TapDecoder {
 public:
  explicit TapDecoder(EventLayout layout = kNativeEventLayout) : layout_(layout) {}

  // Consumes one raw record; a tap when the followed finger was lifted with
  // both coordinates known, stamped with the lift record's time. Short
  // records and non-EV_ABS events change nothing.
  std::optional<Tap> Feed(std::span<const uint8_t> record);
  // The same for a record already split into its fields; timeUs stamps a
  // resulting tap (0: unknown).
  std::optional<Tap> FeedEvent(uint16_t type, uint16_t code, int32_t value, int64_t timeUs = 0);

  const EventLayout& layout() const { return layout_; }

 private:
  // What is known about the contact in one slot.
  struct slotState {
    int x = 0;
    int y = 0;
    bool haveX = false;
    bool haveY = false;
  };

  // The entry of the current slot, created empty when missing.
  slotState& slot();
  std::optional<Tap> feedTrackingID(int32_t value, int64_t timeUs);

  EventLayout layout_;
  int current_ = 0;
  std::map<int, slotState> slots_;
  bool tracking_ = false;
  int trackedSlot_ = 0;  // valid while tracking_
};

// A decoder with nothing known and nothing followed.
inline TapDecoder NewTapDecoder(EventLayout layout = kNativeEventLayout) {
  return TapDecoder(layout);
}

}  // namespace opds::ui
