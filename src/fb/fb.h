#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "device/device.h"

// Screenshots: the Linux framebuffer read as an 8-bit grey image and saved
// as PNG files under timestamped names, keeping only the newest.
namespace opds::fb {

inline constexpr const char* kDevicePath = "/dev/fb0";
inline constexpr const char* kVirtualSizePath = "/sys/class/graphics/fb0/virtual_size";
inline constexpr const char* kModesPath = "/sys/class/graphics/fb0/modes";
// Bytes per framebuffer row when virtual_size tells nothing.
inline constexpr int kDefaultStride = 1248;
// The visible size when modes tells nothing.
inline constexpr int kDefaultWidth = 1236;
inline constexpr int kDefaultHeight = 1648;
// Where the browser saves screenshots, and how many it keeps.
inline constexpr const char* kScreenshotDir = device::kExtensionDir;
inline constexpr int kKeepScreenshots = 5;

// A grey image, one byte per pixel, rows of `width` bytes top to bottom.
struct GrayImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width * height
};

// What the panel shows: reads stride * height bytes from the device (stride
// from virtualSizePath, the visible size from modesPath) and keeps the first
// min(stride, width) bytes of each row; pixels past the stride stay 0.
// Errors: "open %s: %w", "read %s: need %d bytes: %w".
[[nodiscard]] Result<GrayImage> Capture(const std::string& devicePath = kDevicePath,
                                        const std::string& virtualSizePath = kVirtualSizePath,
                                        const std::string& modesPath = kModesPath);

// The first number of the file's first "N,M" pair when positive, else
// kDefaultStride. Never fails.
int parseStride(const std::string& path);

// The first usable "WIDTHxHEIGHT" of the modes file, else kDefaultWidth x
// kDefaultHeight. Never fails.
std::pair<int, int> parseVisible(const std::string& path);

// Exactly n bytes from the start of the file. Errors: "open %s: %w";
// "read %s: need %d bytes: %w" when it ends early or reading fails.
[[nodiscard]] Result<std::string> readExactly(const std::string& path, int64_t n);

// Writes image as an 8-bit greyscale PNG to dir/screen-SECONDS.png (dir and
// its parents created 0755; a second save within the same second replaces
// the first), then Retain(dir, keep) sparing the new file. The file is
// written to a temporary file beside it and renamed into place, so it is
// either whole or absent; a failed save removes the temporary file and
// removes no old screenshot. Returns the path. When only the clean-up failed
// the error is "saved %s but retention cleanup failed: %w" and *written
// (when given) still receives the path; it is set whenever the file exists.
// Errors: "mkdir %s: %w", "create %s: %w", "encode %s: %w", "close %s: %w",
// "rename %s: %w".
[[nodiscard]] Result<std::string> SaveDir(const GrayImage& image, const std::string& dir,
                                          std::chrono::system_clock::time_point now, int keep,
                                          std::string* written = nullptr);

// Removes the oldest screenshots of dir (files named screen-NUMBER.png,
// ordered by that number) until `keep` remain, never the one named `spare`
// (a base name), which counts as one of those kept. Other names are left
// alone. A failed removal does not stop the others; the first is returned as
// "remove %s: %w". A folder that cannot be listed: "glob %s: %w".
[[nodiscard]] Status Retain(const std::string& dir, int keep, std::string_view spare = {});

// The number in a screenshot's file name ("/x/screen-1700000000.png" gives
// 1700000000), or 0 when there is none.
int64_t screenshotTimestamp(std::string_view path);

}  // namespace opds::fb
