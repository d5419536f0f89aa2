/*
 * Captures the Linux framebuffer as an 8-bit grey image and saves it as timestamped PNG files,
 * pruning older ones. Capture learns the row stride from parseStride and the visible size from
 * parseVisible, then reads stride * height raw bytes through readExactly and copies the visible
 * part of each row. SaveDir creates the folder, writes the PNG through a TempFile that is synced,
 * closed and renamed into place, and only then calls Retain. Retain uses isScreenshotName to
 * choose files and screenshotTimestamp to order them, so both must agree with the name SaveDir
 * formats.
 */
#include "fb/fb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/temp_file.h"
#include "fb/png.h"
#include "ui/geometry.h"

namespace opds::fb {
namespace {

// These are the name parts that isScreenshotName checks and screenshotTimestamp strips; SaveDir's
// format string spells the same parts.
constexpr std::string_view kPrefix = "screen-";
constexpr std::string_view kSuffix = ".png";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// \s as the pattern knows it: tab, line feed, form feed, carriage return,
// space.
bool isSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// The first number of the first match of "(\d+)\s*,\s*(\d+)": the first
// digit run that blanks, a comma, blanks and a digit follow.
std::optional<std::string_view> findVirtualWidth(std::string_view text) {
  // Example "800x600 1248, 1648": "800" is followed by 'x' and "600" by a blank then a digit, so
  // neither matches; "1248" is followed by a comma, a blank and '1', so "1248" is returned.
  size_t i = 0;
  while (i < text.size()) {
    if (!isDigit(text[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && isDigit(text[end])) ++end;
    size_t j = end;
    while (j < text.size() && isSpace(text[j])) ++j;
    if (j < text.size() && text[j] == ',') {
      ++j;
      while (j < text.size() && isSpace(text[j])) ++j;
      if (j < text.size() && isDigit(text[j])) return text.substr(i, end - i);
    }
    // Scanning resumes after the whole digit run, because a suffix of a failed run is followed by
    // the same characters and would fail too; this keeps the scan linear.
    i = end;
  }
  return std::nullopt;
}

// sysfs files are at most a page; anything bigger is not what we want.
constexpr size_t kMaxSysfsFile = 1u << 20;

// An empty dir yields the bare name, which is a path relative to the working directory.
std::string join(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// "screen-NUMBER.png", NUMBER as SaveDir writes it: digits, perhaps after a
// minus sign.
bool isScreenshotName(std::string_view name) {
  // "screen-" ends in '-' and ".png" starts with '.', so the two cannot overlap and the substr
  // length below cannot underflow. "screen-.png" leaves an empty middle and is rejected.
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  std::string_view middle =
      name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  std::string_view digits = middle.starts_with('-') ? middle.substr(1) : middle;
  // The ParseInt64 test turns away digit strings it cannot parse, so every name accepted here has
  // a number that screenshotTimestamp can read.
  return !digits.empty() && std::all_of(digits.begin(), digits.end(), isDigit) &&
         ParseInt64(middle).has_value();
}

}  // namespace

// A failed read, no "N,M" pair, an int overflow in from_chars, or a value of zero falls back to
// kDefaultStride. For example, "1248,1648" gives 1248.
int parseStride(const std::string& path) {
  Result<std::string> text = ReadFile(path, kMaxSysfsFile);
  if (!text) return kDefaultStride;
  std::optional<std::string_view> digits = findVirtualWidth(*text);
  int stride = 0;
  if (!digits) return kDefaultStride;
  auto [end, ec] = std::from_chars(digits->data(), digits->data() + digits->size(), stride);
  if (ec != std::errc() || end != digits->data() + digits->size() || stride <= 0) {
    return kDefaultStride;
  }
  return stride;
}

std::pair<int, int> parseVisible(const std::string& path) {
  if (Result<std::string> text = ReadFile(path, kMaxSysfsFile)) {
    if (std::optional<ui::ModeSize> size = ui::parseModes(*text)) {
      return {size->width, size->height};
    }
  }
  return {kDefaultWidth, kDefaultHeight};
}

// Closer closes fd on every return path, including the error returns inside the loop.
Result<std::string> readExactly(const std::string& path, int64_t n) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Unexpected(Errorf("open %s: %w", path, ErrnoError(errno)));
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  // Grown as bytes arrive, so that an absurd size from a damaged attribute
  // costs no more memory than the device holds.
  constexpr int64_t kChunk = 1 << 20;
  std::string data;
  while (static_cast<int64_t>(data.size()) < n) {
    size_t old = data.size();
    // Each pass asks for at most one chunk, and the last pass asks only for the remainder. For
    // example, n = 2,500,000 asks for 1,048,576, then 1,048,576, then 402,848.
    data.resize(old + static_cast<size_t>(std::min(kChunk, n - static_cast<int64_t>(old))));
    ssize_t got = read(fd, data.data() + old, data.size() - old);
    if (got < 0 && errno == EINTR) {
      // The buffer is shrunk back so that the unread tail is not counted as data before the retry.
      data.resize(old);
      continue;
    }
    if (got <= 0) {
      Error cause = got < 0 ? ErrnoError(errno) : Error(old == 0 ? "EOF" : "unexpected EOF");
      return Unexpected(Errorf("read %s: need %d bytes: %w", path, n, cause));
    }
    // A short read keeps only the bytes that arrived, and the next pass asks for the rest.
    data.resize(old + static_cast<size_t>(got));
  }
  return data;
}

Result<GrayImage> Capture(const std::string& devicePath, const std::string& virtualSizePath,
                          const std::string& modesPath) {
  int stride = parseStride(virtualSizePath);
  auto [width, height] = parseVisible(modesPath);
  // The product is formed in int64 so that a large stride times height cannot overflow int.
  Result<std::string> raw = readExactly(devicePath, static_cast<int64_t>(stride) * height);
  if (!raw) return Unexpected(raw.error());
  GrayImage image;
  image.width = width;
  image.height = height;
  image.pixels.assign(static_cast<size_t>(width) * static_cast<size_t>(height), 0);
  // With the defaults, 1236 bytes of each 1248-byte row are copied and the 12 padding bytes are
  // dropped. Every source range ends within stride * height, which readExactly guaranteed.
  size_t row = static_cast<size_t>(std::min(stride, width));
  for (size_t y = 0; y < static_cast<size_t>(height); ++y) {
    std::copy_n(raw->data() + y * static_cast<size_t>(stride), row,
                image.pixels.begin() + static_cast<std::ptrdiff_t>(y * static_cast<size_t>(width)));
  }
  return image;
}

Result<std::string> SaveDir(const GrayImage& image, const std::string& dir,
                            std::chrono::system_clock::time_point now, int keep,
                            std::string* written) {
  if (Status made = MkdirAll(dir, 0755); !made) {
    const Error& e = made.error();
    return Unexpected(Errorf("mkdir %s: %w", dir, e.Errno() ? ErrnoError(e.Errno()) : e));
  }
  // floor rounds times before the epoch down, giving negative numbers, which isScreenshotName
  // accepts through its minus sign.
  int64_t seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  std::string name = Sprintf("screen-%d.png", seconds);
  std::string path = join(dir, name);
  {
    TempFile temp;
    if (int err = temp.Create(path, 0666); err != 0) {
      return Unexpected(Errorf("create %s: %w", path, ErrnoError(err)));
    }
    if (Status s = internal::encodeGrayPng(temp.fd(), image); !s) {
      return Unexpected(Errorf("encode %s: %w", path, s.error()));
    }
    // The sync error wins over the close error, and close still runs even when sync failed.
    int err = temp.Sync();
    if (int closed = temp.Close(); err == 0) err = closed;
    if (err != 0) {
      return Unexpected(Errorf("close %s: %w", path, ErrnoError(err)));
    }
    if (err = temp.RenameTo(path); err != 0) {
      return Unexpected(Errorf("rename %s: %w", temp.path(), ErrnoError(err)));
    }
  }
  // The path is set before retention, so the caller learns it even when the cleanup below fails.
  if (written) *written = path;
  // Passing name as spare keeps the new file out of the removal list.
  if (Status s = Retain(dir, keep, name); !s) {
    return Unexpected(Errorf("saved %s but retention cleanup failed: %w", path, s.error()));
  }
  return path;
}

Status Retain(const std::string& dir, int keep, std::string_view spare) {
  namespace fs = std::filesystem;
  struct Shot {
    int64_t timestamp;
    std::string name;
  };
  std::vector<Shot> shots;
  bool spared = false;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Unexpected(Errorf("glob %s: %w", dir, ErrnoError(ec.value())));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return Unexpected(Errorf("glob %s: %w", dir, ErrnoError(ec.value())));
    std::string name = it->path().filename().string();
    if (!isScreenshotName(name)) continue;
    if (!spare.empty() && name == spare) {
      spared = true;
      continue;
    }
    shots.push_back({screenshotTimestamp(name), name});
  }
  // With keep 5 and the spare found, 4 other files stay. Keep 0 with a spare leaves 0 others, and
  // a negative keep counts as 0.
  size_t kept = static_cast<size_t>(std::max(keep, 0));
  if (spared) kept = kept > 0 ? kept - 1 : 0;
  if (shots.size() <= kept) return Ok();
  // Files are sorted oldest first, with the name breaking ties such as "screen-5.png" and
  // "screen-05.png". The front shots.size() - kept entries are then removed.
  std::sort(shots.begin(), shots.end(), [](const Shot& a, const Shot& b) {
    if (a.timestamp != b.timestamp) return a.timestamp < b.timestamp;
    return a.name < b.name;
  });
  std::optional<Error> first;
  // Here shots.size() > kept, so the subtraction cannot underflow. For example, 7 shots with kept
  // 4 removes the 3 oldest.
  for (size_t i = 0; i < shots.size() - kept; ++i) {
    std::string path = join(dir, shots[i].name);
    if (unlink(path.c_str()) != 0 && !first)
      first = Errorf("remove %s: %w", path, ErrnoError(errno));
  }
  if (first) return Unexpected(*first);
  return Ok();
}

// The number is taken from the part after the last '/', with the prefix and suffix stripped only
// when present. Anything ParseInt64 rejects yields 0.
int64_t screenshotTimestamp(std::string_view path) {
  std::string_view name =
      path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  if (name.starts_with(kPrefix)) name.remove_prefix(kPrefix.size());
  if (name.ends_with(kSuffix)) name.remove_suffix(kSuffix.size());
  return ParseInt64(name).value_or(0);
}

}  // namespace opds::fb
