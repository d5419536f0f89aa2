#pragma once

#include <climits>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "ui/evdev.h"
#include "ui/tap_queue.h"

namespace opds::ui {

// The kernel's list of input devices.
inline constexpr const char* kInputDevicesPath = "/proc/bus/input/devices";
// How many bits each word of a printed capability bitmap holds: the
// kernel's long (32 on the Kindle's ARM, 64 on x86-64).
inline constexpr int kBitmapWordBits = static_cast<int>(sizeof(long) * CHAR_BIT);

// The event device ("/dev/input/eventN") of the first device in the devices
// file that reports ABS_MT_POSITION_X. Fails with "read PATH: ..." or
// "no touchscreen found in PATH: no device advertises ABS_MT_POSITION_X".
[[nodiscard]] Result<std::string> FindTouchDevice(
    const std::string& devicesPath = kInputDevicesPath, int wordBits = kBitmapWordBits);

// What one device's block of the devices file tells.
struct DeviceBlock {
  std::string handler;                // the last "eventN" handler
  std::vector<std::string> absWords;  // the ABS bitmap, most significant word first
  bool found = false;                 // an event handler was named
};
DeviceBlock parseDeviceBlock(std::string_view block);

// Whether bit `bit` is set in a bitmap printed as hexadecimal words, most
// significant first, each holding `wordBits` bits. A missing or malformed
// word counts as unset.
bool bitSet(const std::vector<std::string>& words, int bit, int wordBits = kBitmapWordBits);

// An input device open for reading; closed when destroyed. Move-only.
class TouchDevice {
 public:
  // Opens `path` read-only and asks the device to stamp its events with the
  // monotonic clock (EVIOCSCLOCKID), which no wall-clock step moves; a
  // device that refuses (an old kernel, a pipe) keeps the wall clock. Fails
  // with "open PATH: ...".
  [[nodiscard]] static Result<TouchDevice> Open(const std::string& path);
  // Takes ownership of an open descriptor whose events carry wall-clock
  // stamps; `name` names it in errors.
  TouchDevice(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }
  // The events' stamps are on CLOCK_MONOTONIC (else CLOCK_REALTIME).
  bool monotonicStamps() const { return monotonic_; }
  void Close() { fd_.reset(); }

 private:
  UniqueFd fd_;
  std::string name_;
  bool monotonic_ = false;
};

// The clocks a tap's stamp is read against, in microseconds: the wall clock
// (CLOCK_REALTIME) and the monotonic one (CLOCK_MONOTONIC). Tests give
// their own; both may be called from the reader's thread.
struct TapClock {
  std::function<int64_t()> wallUs;
  std::function<int64_t()> monoUs;
};
// The system's clocks.
TapClock SystemTapClock();

// The longest a tap is believed to have waited before being read.
inline constexpr int64_t kMaxTapAgeUs = 60'000'000;

// A tap's time on the monotonic clock, from its event's stamp read when the
// clocks stood at wallNowUs and monoNowUs: a wall-clock stamp is moved by
// the clocks' difference. A stamp that lands later than monoNowUs, or more
// than kMaxTapAgeUs before it, was made on a clock that moved meanwhile
// (the wall clock stepped): the time it was read stands in for it. 0 (no
// stamp) stays 0.
int64_t monotonicStamp(int64_t stampUs, bool stampIsMonotonic, int64_t wallNowUs,
                       int64_t monoNowUs);

// Reads event records of `layout` from the device until it ends, decoding
// them and queueing every tap (waiting while the queue is full), stamped on
// the monotonic clock (monotonicStamp with `clock`). End of input, even
// inside a record, is success; a failed read is "read touch event: ...";
// when ctx ends first, its error. Runs on the reader's own thread.
[[nodiscard]] Status ReadTaps(const ContextPtr& ctx, const TouchDevice& device, TapQueue& taps,
                              EventLayout layout = kNativeEventLayout,
                              const TapClock& clock = SystemTapClock());

// The touch reader task: ReadTaps in a thread of its own, whose result goes
// to taps.Finish. The queue must outlive the reader.
class TouchReader {
 public:
  TouchReader(const ContextPtr& parent, TouchDevice device, TapQueue& taps,
              EventLayout layout = kNativeEventLayout, TapClock clock = SystemTapClock());
  // Stop().
  ~TouchReader();
  TouchReader(const TouchReader&) = delete;
  TouchReader& operator=(const TouchReader&) = delete;

  // Ends the reading (the queue gets the cancellation as the result if the
  // reader had not ended yet), waits for the thread and closes the device.
  void Stop();

 private:
  ContextPtr ctx_;
  std::function<void()> cancel_;
  TouchDevice device_;
  std::thread thread_;
};

}  // namespace opds::ui
