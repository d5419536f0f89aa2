// A tap on the title bar outside the close button saves what the panel
// shows (screenshot_save.cc) and shows the file's name; failures are only
// logged.
#include <chrono>

#include "browser/browser.h"
#include "browser/screenshot_save.h"

namespace opds::browser {

Status browser::handleScreenshot() {
  const std::chrono::system_clock::time_point now{
      std::chrono::microseconds(input_.clock().WallNowUs())};
  if (auto line = saveScreenshot(screenshots_, now, painter_.log(), painter_.text())) {
    painter_.drawLine(*line);
  }
  return Ok();
}

}  // namespace opds::browser
