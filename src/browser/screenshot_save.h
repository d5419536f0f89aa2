#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/logger.h"

namespace opds::browser {

struct uiText;

// Where a screenshot is read from and saved to; empty fields take the
// e-reader's places (/dev/fb0, its sysfs attributes, the extension folder).
struct ScreenshotPlaces {
  std::string device;
  std::string virtualSize;
  std::string modes;
  std::string dir;
};

// Captures the framebuffer and saves it as screen-SECONDS.png of `now`,
// keeping the five newest. Every outcome is logged ("screenshot: ..."); on
// success the status line to show in text's language ("Screenshot saved:
// NAME"), else nullopt.
std::optional<std::string> saveScreenshot(const ScreenshotPlaces& places,
                                          std::chrono::system_clock::time_point now, logger& log,
                                          const uiText& text);

}  // namespace opds::browser
