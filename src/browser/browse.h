#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "browser/frame.h"
#include "catalog/client.h"
#include "config/config.h"
#include "device/device.h"
#include "net/http.h"
#include "ui/evdev.h"
#include "ui/screen.h"
#include "ui/tap_queue.h"

namespace opds::browser {

// The extension's folder on the e-reader: log, covers, screenshots.
using device::kExtensionDir;

// The cover cache folder, kExtensionDir joined with "covers".
std::string coverCacheDir();

// How the browser runs: the feeds file's choices, and what it touches
// outside the process. The defaults are the e-reader's fixed places; tests
// point them into a temporary folder and replace the tool runner, the clock
// and the tap queue.
struct Options {
  // The interface texts' language code ("en", "vi"; any other: English).
  std::string language = "en";
  // The most catalog pages fetched for one list; below 1: the default 400.
  int64_t maxFetchedPages = kDefaultMaxFetchedPages;
  // The memory one list's entries may take before it loads no more pages.
  int64_t levelBudgetBytes = kLevelBudgetBytes;
  std::string logPath = std::string(kExtensionDir) + "/opds.log";
  std::string modesPath = "/sys/class/graphics/fb0/modes";
  std::string inputDevicesPath = "/proc/bus/input/devices";
  // Where the touchscreen's event device found in inputDevicesPath lives.
  std::string inputDir = "/dev/input";
  std::string coverDir = coverCacheDir();
  std::string screenshotDir = kExtensionDir;
  std::string fbDevice = "/dev/fb0";
  std::string fbVirtualSizePath = "/sys/class/graphics/fb0/virtual_size";
  std::string fbModesPath = "/sys/class/graphics/fb0/modes";
  // Empty: the Kindle's system fonts.
  std::vector<std::string> fontCandidates;
  // Empty: ui::findFbink.
  std::function<Result<std::string>()> findFbink;
  // Null: the tool is run as a child process.
  std::shared_ptr<ProcessRunner> run;
  // Null: the system clock.
  std::shared_ptr<TimeSource> clk;
  // Null: a queue of its own. Tests put taps in here.
  std::shared_ptr<ui::TapQueue> taps;
  // Called on the loop's thread with each note the loop takes (tests and
  // benchmarks wait here for background work to end).
  std::function<void(const ui::Note&)> noteSeen;
  // The touch device's record layout.
  ui::EventLayout eventLayout = ui::kNativeEventLayout;
};

// Runs the interactive touch browser until the user leaves it (close
// button, ten idle minutes), the touch input ends, ctx is cancelled or a
// redraw fails. A failed start-up step or redraw, a failed touch reading or
// the context's end is the error; the other ways out are success. Called
// once, on the thread that then runs the event loop.
[[nodiscard]] Status browse(const Options& options, const ContextPtr& ctx, device::Device& dev,
                            catalog::Client& catalog, http::Client& transfer,
                            const std::vector<config::Source>& sources,
                            const std::optional<Error>& config_error);

}  // namespace opds::browser
