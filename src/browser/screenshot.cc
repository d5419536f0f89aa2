// Screenshots of the framebuffer: not built yet. handleTap routes a tap on
// the title bar outside the close button here.
#include "browser/browser.h"

namespace opds::browser {

Status browser::handleScreenshot() { return Unexpected(Error("screenshot: not built yet")); }

}  // namespace opds::browser
