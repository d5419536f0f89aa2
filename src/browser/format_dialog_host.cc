// The format dialog as the browser shows it: handleRow opens it for a book,
// handleTap routes every tap here while `dialog_` is set, and render calls
// renderDialog instead of the list. The rows, labels and downloads are in
// format_dialog.cc.
#include <chrono>

#include "browser/browser.h"
#include "browser/formats.h"

namespace opds::browser {

DialogEnv browser::dialogEnv() {
  DialogEnv env;
  env.ctx = ctx_;
  env.painter = &painter_;
  env.dev = &dev_;
  env.transfer = &transfer_;
  env.taps = input_.queue().get();
  // The browser's clock, so that tests hold the progress throttle's time;
  // monotonic, so that a time sync does not hold the labels back.
  env.now = [&clk = input_.clock()] {
    return Clock::time_point(std::chrono::microseconds(clk.MonoNowUs()));
  };
  // The dialog covers the level the book was tapped on, which stays on top
  // while it is open.
  env.covers = &covers_;
  env.level = &nav_.top();
  return env;
}

Status browser::openFormatDialog(const catalog::Entry& entry) {
  std::vector<catalog::Link> links = distinctFormatLinks(entry);
  if (links.empty()) return Unexpected(Errorf("%s: no downloadable link", entry.Title));
  auto opened = std::make_unique<dialogState>();
  opened->entry = entry;
  const frame& f = nav_.top();
  for (const catalog::Link& link : downloadableFormats(links)) {
    opened->formats.push_back(resolveLinkState(dev_, f.catalog, entry, link));
  }
  opened->catalog = f.catalog;
  opened->login = f.login;
  dialog_ = std::move(opened);
  return Ok();
}

Result<bool> browser::handleDialogTap(const ui::Tap& tap) {
  DialogEnv env = dialogEnv();
  if (::opds::browser::handleDialogTap(env, *dialog_, tap)) dialog_.reset();
  return false;
}

void browser::renderDialog() {
  DialogEnv env = dialogEnv();
  ::opds::browser::renderDialog(env, *dialog_);
}

}  // namespace opds::browser
