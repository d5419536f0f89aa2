#include "ui/evdev.h"

#include <linux/input.h>

#include <algorithm>
#include <cstddef>

namespace opds::ui {

const EventLayout kNativeEventLayout{sizeof(struct input_event),
                                     offsetof(struct input_event, type)};

namespace {

// The little-endian signed integer of n bytes (at most 8) at p.
int64_t littleEndian(const uint8_t* p, size_t n) {
  if (n == 0) return 0;
  uint64_t v = 0;
  for (size_t i = n; i-- > 0;) v = v << 8 | p[i];
  if (n < 8 && (v >> (8 * n - 1) & 1)) v |= ~uint64_t{0} << (8 * n);  // sign-extend
  return static_cast<int64_t>(v);
}

}  // namespace

std::optional<Tap> TapDecoder::Feed(std::span<const uint8_t> record) {
  if (record.size() < layout_.size) return std::nullopt;
  // Little-endian, as on every device this runs on.
  const size_t half = std::min<size_t>(layout_.typeOffset / 2, 8);
  const int64_t sec = littleEndian(record.data(), half);
  const int64_t usec = littleEndian(record.data() + half, half);
  // A stamp that cannot be a time (a broken record) counts as none: 0, as
  // for taps without a stamp, rather than overflowing.
  int64_t timeUs = 0;
  if (__builtin_mul_overflow(sec, int64_t{1000000}, &timeUs) ||
      __builtin_add_overflow(timeUs, usec, &timeUs) || timeUs < 0) {
    timeUs = 0;
  }
  const uint8_t* p = record.data() + layout_.typeOffset;
  auto type = static_cast<uint16_t>(p[0] | p[1] << 8);
  auto code = static_cast<uint16_t>(p[2] | p[3] << 8);
  auto value =
      static_cast<int32_t>(static_cast<uint32_t>(p[4]) | static_cast<uint32_t>(p[5]) << 8 |
                           static_cast<uint32_t>(p[6]) << 16 | static_cast<uint32_t>(p[7]) << 24);
  return FeedEvent(type, code, value, timeUs);
}

std::optional<Tap> TapDecoder::FeedEvent(uint16_t type, uint16_t code, int32_t value,
                                         int64_t timeUs) {
  if (type != kEvAbs) return std::nullopt;
  switch (code) {
    case kAbsMtSlot:
      current_ = value;
      break;
    case kAbsMtPositionX: {
      slotState& s = slot();
      s.x = value;
      s.haveX = true;
      break;
    }
    case kAbsMtPositionY: {
      slotState& s = slot();
      s.y = value;
      s.haveY = true;
      break;
    }
    case kAbsMtTrackingId:
      return feedTrackingID(value, timeUs);
    default:
      break;
  }
  return std::nullopt;
}

TapDecoder::slotState& TapDecoder::slot() { return slots_[current_]; }

std::optional<Tap> TapDecoder::feedTrackingID(int32_t value, int64_t timeUs) {
  if (value >= 0) {
    // A contact that begins while another is followed is not followed.
    if (!tracking_) {
      tracking_ = true;
      trackedSlot_ = current_;
    }
    return std::nullopt;
  }
  const bool followed = tracking_ && trackedSlot_ == current_;
  std::optional<slotState> entry;
  if (auto it = slots_.find(current_); it != slots_.end()) {
    entry = it->second;
    slots_.erase(it);
  }
  if (!followed) return std::nullopt;
  tracking_ = false;
  if (entry && entry->haveX && entry->haveY) return Tap{entry->x, entry->y, timeUs};
  return std::nullopt;
}

}  // namespace opds::ui
