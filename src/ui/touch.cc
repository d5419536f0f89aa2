/*
 * Finds the touchscreen and reads taps from it. To find it, the code scans the kernel's input
 * device list for a block that names an event handler and sets the ABS_MT_POSITION_X bit in its
 * ABS bitmap. ReadTaps polls that device together with a descriptor tied to the context and
 * gathers fixed-size records of the given layout. It feeds the records to a tap decoder, moves
 * each tap's stamp onto the monotonic clock, and pushes the tap into the TapQueue, blocking while
 * the queue is full. TouchReader runs ReadTaps on its own thread and passes the result to the
 * queue's Finish; Stop cancels, then joins, then closes the device, in that order.
 */
#include "ui/touch.h"

#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <tuple>
#include <utility>

#include "base/fd.h"
#include "base/files.h"
#include "base/format.h"

namespace opds::ui {
namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The fields of `s` between runs of white space.
std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isBlank(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !isBlank(s[i])) ++i;
    // A leading or trailing blank run yields no empty field, so " a  b " gives {"a", "b"}.
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

// /proc/bus/input/devices is a few KiB even with many devices.
constexpr size_t kMaxDevicesFile = 1u << 20;

}  // namespace

DeviceBlock parseDeviceBlock(std::string_view block) {
  static constexpr std::string_view kHandlers = "H: Handlers=";
  static constexpr std::string_view kAbs = "B: ABS=";
  DeviceBlock out;
  size_t start = 0;
  // The <= bound lets a last line without a newline be seen; a trailing newline just adds one
  // empty line that matches nothing.
  while (start <= block.size()) {
    size_t end = block.find('\n', start);
    if (end == std::string_view::npos) end = block.size();
    std::string_view line = block.substr(start, end - start);
    if (line.starts_with(kHandlers)) {
      // Each event handler on the line overwrites the previous one, so "event2 mouse0 event3"
      // leaves event3.
      for (auto& field : fields(line.substr(kHandlers.size()))) {
        if (field.starts_with("event")) {
          out.handler = std::move(field);
          out.found = true;
        }
      }
    } else if (line.starts_with(kAbs)) {
      // A later ABS line replaces an earlier one.
      out.absWords = fields(line.substr(kAbs.size()));
    }
    // When end is block.size(), start passes the size and the loop stops.
    start = end + 1;
  }
  return out;
}

bool bitSet(const std::vector<std::string>& words, int bit, int wordBits) {
  // A shift within a uint64_t needs wordBits from 1 to 64, and a negative bit has no word.
  if (bit < 0 || wordBits < 1 || wordBits > 64) return false;
  const size_t index = static_cast<size_t>(bit / wordBits);
  if (index >= words.size()) return false;
  // Words are printed most significant first, so index 0 is the last word. With {"2608000", "3"},
  // bit 53 and 32-bit words, the index is 1 and the word read is "2608000".
  const std::string& word = words[words.size() - 1 - index];
  uint64_t value = 0;
  const char* end = word.data() + word.size();
  // Base 16 accepts digits in either case but no 0x prefix, and a value wider than 64 bits fails.
  auto [ptr, ec] = std::from_chars(word.data(), end, value, 16);
  // A partial parse counts as unset, so "0x..." or "26g" never yields a bit.
  if (ec != std::errc() || ptr != end) return false;
  // The shift uses bit % wordBits: 53 % 32 is 21, and bit 21 is set in 0x2608000.
  return (value >> (bit % wordBits)) & 1;
}

Result<std::string> FindTouchDevice(const std::string& devicesPath, int wordBits) {
  auto text = ReadFile(devicesPath, kMaxDevicesFile);
  if (!text) return Unexpected(Errorf("read %s: %w", devicesPath, text.error()));
  std::string_view rest = *text;
  for (;;) {
    // Blocks are separated by a blank line; when there is none, npos makes substr take the rest.
    size_t end = rest.find("\n\n");
    DeviceBlock block = parseDeviceBlock(rest.substr(0, end));
    // A block needs both an event handler and the bit; either one alone is passed over, and the
    // first block with both wins.
    if (block.found && bitSet(block.absWords, kAbsMtPositionX, wordBits)) {
      return "/dev/input/" + block.handler;
    }
    if (end == std::string_view::npos) break;
    // Skips both newlines; any further newline only adds an empty line to the next block.
    rest.remove_prefix(end + 2);
  }
  return Unexpected(
      Errorf("no touchscreen found in %s: no device advertises ABS_MT_POSITION_X", devicesPath));
}

Result<TouchDevice> TouchDevice::Open(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Unexpected(SysError("open", path, errno));
  TouchDevice device(fd, path);
#ifdef EVIOCSCLOCKID
  int id = CLOCK_MONOTONIC;
  // On success, events are stamped on CLOCK_MONOTONIC; regular files and pipes reject the ioctl
  // and keep wall-clock stamps.
  device.monotonic_ = ioctl(fd, EVIOCSCLOCKID, &id) == 0;
#endif
  return device;
}

namespace {

int64_t clockUs(clockid_t id) {
  timespec t{};
  clock_gettime(id, &t);
  // Seconds are scaled to microseconds, and nanoseconds are truncated to microseconds.
  return int64_t{t.tv_sec} * 1000000 + t.tv_nsec / 1000;
}

}  // namespace

TapClock SystemTapClock() {
  return {[] { return clockUs(CLOCK_REALTIME); }, [] { return clockUs(CLOCK_MONOTONIC); }};
}

int64_t monotonicStamp(int64_t stampUs, bool stampIsMonotonic, int64_t wallNowUs,
                       int64_t monoNowUs) {
  if (stampUs == 0) return 0;
  int64_t mono = stampUs;
  if (!stampIsMonotonic) {
    int64_t offset = 0;
    // If either subtraction overflows, the converted value is meaningless, so the read time is
    // used instead.
    if (__builtin_sub_overflow(wallNowUs, monoNowUs, &offset) ||
        __builtin_sub_overflow(stampUs, offset, &mono)) {
      return monoNowUs;
    }
  }
  // With the clocks at 1700000000 s wall and 5000 s monotonic, a wall stamp 300 ms old becomes
  // 5000 s minus 300 ms. One 120 s old exceeds kMaxTapAgeUs and becomes 5000 s; an age of exactly
  // kMaxTapAgeUs is kept.
  if (mono > monoNowUs || monoNowUs - mono > kMaxTapAgeUs) return monoNowUs;
  return mono;
}

Status ReadTaps(const ContextPtr& ctx, const TouchDevice& device, TapQueue& taps,
                EventLayout layout, const TapClock& clock) {
  // A closed device is reported as EBADF before any poll.
  if (device.fd() < 0) {
    return Unexpected(Errorf("read touch event: %w", SysError("read", device.name(), EBADF)));
  }
  // Its descriptor is polled beside the device, so canceling ctx wakes a reader that is waiting
  // with no input.
  auto cancel = DoneFd::Watch(ctx);
  if (!cancel) return Unexpected(Errorf("read touch event: %w", cancel.error()));
  TapDecoder decoder = NewTapDecoder(layout);
  // Holds one record; filled carries across reads, so a record split over several reads, as from a
  // pipe, is put back together.
  std::vector<uint8_t> record(layout.size);
  for (;;) {
    size_t filled = 0;
    while (filled < record.size()) {
      pollfd fds[2] = {{device.fd(), POLLIN, 0}, {cancel->fd(), POLLIN, 0}};
      // A timeout of -1 waits without limit; only input, an error or the context ends the wait.
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return Unexpected(Errorf("read touch event: %w", SysError("poll", device.name(), errno)));
      }
      // Checked after every wake, so a done context wins even when input is also ready.
      if (auto err = ctx->Err()) return Unexpected(*err);
      // The device showed no activity, so poll again.
      if (fds[0].revents == 0) continue;
      ssize_t n = read(device.fd(), record.data() + filled, record.size() - filled);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return Unexpected(Errorf("read touch event: %w", SysError("read", device.name(), errno)));
      }
      // End of input, at a record boundary or inside one.
      if (n == 0) return Ok();
      filled += static_cast<size_t>(n);
    }
    // Feed sees every complete record and returns a tap only once the records so far make one.
    if (auto tap = decoder.Feed(record)) {
      // Converted as it is read, while the clocks' difference is the one the
      // event was stamped with.
      if (tap->TimeUs != 0) {
        tap->TimeUs =
            monotonicStamp(tap->TimeUs, device.monotonicStamps(), clock.wallUs(), clock.monoUs());
      }
      // Push blocks while the queue is full; if ctx ends meanwhile, its error ends the reader.
      if (auto s = taps.Push(ctx, *tap); !s) return s;
    }
  }
}

TouchReader::TouchReader(const ContextPtr& parent, TouchDevice device, TapQueue& taps,
                         EventLayout layout, TapClock clock)
    : device_(std::move(device)) {
  // ctx_ is set before the thread starts, because the thread reads it.
  std::tie(ctx_, cancel_) = WithCancel(parent);
  // The thread holds references to this and to taps, so both must outlive it until Stop joins it.
  thread_ = std::thread([this, &taps, layout, clock = std::move(clock)] {
    // Whatever ReadTaps returns becomes the queue's end: success, a read error or the
    // cancellation.
    taps.Finish(ReadTaps(ctx_, device_, taps, layout, clock));
  });
}

TouchReader::~TouchReader() { Stop(); }

void TouchReader::Stop() {
  // On a second call the thread is already joined and the descriptor already reset, so nothing
  // more happens.
  if (cancel_) cancel_();
  if (thread_.joinable()) thread_.join();
  // Closed only after the join, since the thread uses device_.fd() until then.
  device_.Close();
}

}  // namespace opds::ui
