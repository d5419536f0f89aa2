// Catalog search: not built yet. handleTap routes the footer's search zone
// here with the tap queue, from which the prompt reads its own taps through
// nextInput.
#include "browser/browser.h"

namespace opds::browser {

Status browser::handleSearch(ui::TapQueue&) { return Unexpected(Error("search: not built yet")); }

}  // namespace opds::browser
