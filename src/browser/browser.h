#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "browser/format_dialog.h"
#include "browser/frame.h"
#include "browser/input.h"
#include "browser/jobs.h"
#include "browser/list_view.h"
#include "browser/navigator.h"
#include "browser/painter.h"
#include "browser/prefetch.h"
#include "browser/screenshot_save.h"
#include "device/device.h"
#include "net/http.h"
#include "ui/layout.h"

// The event loop and what a tap does.
namespace opds::browser {

// The browser: one per run of browse. It owns the open format dialog and
// why the user left; it reads input from the InputSource, walks the levels
// with the Navigator, draws them with the ListView and the Painter and
// brings covers with the CoverLoader, all built before it and outliving
// it, as do the device, the transfer client and the jobs. Loop thread only.
class browser {
 public:
  struct Parts {
    ContextPtr ctx;
    device::Device& dev;
    http::Client& transfer;
    Jobs& work;
    InputSource& input;
    Painter& painter;
    CoverLoader& covers;
    Navigator& nav;
    ListView& list;
    ScreenshotPlaces screenshots;
  };
  explicit browser(Parts parts);
  // Stops the idle timer, cancels the background page fetch and cover
  // batch and waits, bounded, for the background tasks to end.
  ~browser();
  browser(const browser&) = delete;
  browser& operator=(const browser&) = delete;

  // Opens the lone source's catalog, showing the error line when it fails.
  void openInitialFrame(const std::vector<config::Source>& sources);
  // Draws, then handles taps until a way out; see browse.
  [[nodiscard]] Status loop();
  // Acts on one tap; true to quit (the close button only). Errors are the
  // tap action's, for showError. A way out that a tap loop of its own (the
  // search prompt) met is stored for the loop to leave by.
  [[nodiscard]] Result<bool> handleTap(const ui::Tap& tap);
  // What a tap at (x, y) touched on level f's list or grid.
  ui::HitResult hitFrame(const frame& f, int x, int y) const;
  // One full redraw; only the first clear and the final refresh can fail.
  [[nodiscard]] Status render();
  // The error line, then a pause of 700 ms on the clock. A 401 noted by
  // the navigator adds the hint to put the catalog's login in the feeds
  // file.
  void showError(const Error& err);

 private:
  // What the loop does for a way out that nextInput reported (not a tap):
  // the idle line and success, or the reader's or the context's result.
  [[nodiscard]] Status leave(const Input& in);
  [[nodiscard]] Status handleRow(int index);
  [[nodiscard]] Status openFormatDialog(const catalog::Entry& entry);
  [[nodiscard]] Result<bool> handleDialogTap(const ui::Tap& tap);
  void renderDialog();
  DialogEnv dialogEnv();
  // The search prompt, then the results; a way out met in the prompt is
  // left in pending_exit_.
  [[nodiscard]] Status handleSearch();
  [[nodiscard]] Status handleScreenshot();
  // Cancels the background page fetch and cover batch and waits, bounded,
  // for the background tasks to end.
  void stopBackground();

  ContextPtr ctx_;
  device::Device& dev_;
  http::Client& transfer_;
  Jobs& work_;
  InputSource& input_;
  Painter& painter_;
  CoverLoader& covers_;
  Navigator& nav_;
  ListView& list_;
  const ScreenshotPlaces screenshots_;
  std::unique_ptr<dialogState> dialog_;  // null: the list is shown
  std::string quitReason_;
  std::optional<Input> pending_exit_;
};

}  // namespace opds::browser
