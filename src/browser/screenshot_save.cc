/*
 * Captures the framebuffer and saves it as a file, then returns the interface line that announces
 * the file's name. A failed capture or save is logged and gives nullopt, so the caller draws
 * nothing. Any path in ScreenshotPlaces left empty falls back to the fb library's default.
 */
#include "browser/screenshot_save.h"

#include <filesystem>

#include "base/logger.h"
#include "browser/strings.h"
#include "fb/fb.h"

namespace opds::browser {

namespace {

std::string orDefault(const std::string& value, const char* fallback) {
  return value.empty() ? std::string(fallback) : value;
}

}  // namespace

std::optional<std::string> saveScreenshot(const ScreenshotPlaces& places,
                                          std::chrono::system_clock::time_point now, logger& log,
                                          const uiText& text) {
  auto image = fb::Capture(orDefault(places.device, fb::kDevicePath),
                           orDefault(places.virtualSize, fb::kVirtualSizePath),
                           orDefault(places.modes, fb::kModesPath));
  if (!image) {
    log.Printf("screenshot: capture failed: %v", image.error());
    return std::nullopt;
  }
  auto path =
      fb::SaveDir(*image, orDefault(places.dir, fb::kScreenshotDir), now, fb::kKeepScreenshots);
  if (!path) {
    log.Printf("screenshot: save failed: %v", path.error());
    return std::nullopt;
  }
  log.Printf("screenshot: saved %s (%dx%d)", *path, image->width, image->height);
  // The full path and the image size go to the log; the panel shows only the file name.
  return uiScreenshotSaved(text, std::filesystem::path(*path).filename().string());
}

}  // namespace opds::browser
