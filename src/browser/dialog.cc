// The format dialog and its downloads: not built yet. handleRow routes a
// book here, handleTap routes every tap here while `dialog` is set, and
// render calls renderDialog instead of the list.
#include "browser/browser.h"

namespace opds::browser {

Status browser::openFormatDialog(const catalog::Entry& entry) {
  return Unexpected(Errorf("%s: format dialog: not built yet", entry.Title));
}

Result<bool> browser::handleDialogTap(const ui::Tap&) {
  dialog.reset();
  return Unexpected(Error("format dialog: not built yet"));
}

void browser::renderDialog() { log->Printf("render: format dialog: not built yet"); }

}  // namespace opds::browser
