// The format dialog as the browser shows it: handleRow opens it for a book,
// handleTap routes every tap here while `dialog` is set, and render calls
// renderDialog instead of the list. The rows, labels and downloads are in
// format_dialog.cc.
#include <chrono>

#include "browser/browser.h"
#include "browser/formats.h"

namespace opds::browser {

namespace {

DialogEnv dialogEnvOf(browser& b) {
  DialogEnv env;
  env.ctx = b.ctx;
  env.screen = b.screen;
  env.log = b.log.get();
  env.dev = b.dev;
  env.transfer = b.transferClient;
  env.layout = b.layout;
  env.taps = b.taps.get();
  // The browser's clock, so that tests hold the progress throttle's time;
  // monotonic, so that a time sync does not hold the labels back.
  env.now = [clk = b.clk] {
    return Clock::time_point(std::chrono::microseconds(clk->MonoNowUs()));
  };
  env.drawText = [&b](int x, int y, int px, const std::string& text, int maxW, int maxH) {
    b.drawText(x, y, px, text, maxW, maxH);
  };
  env.drawImage = [&b](const std::string& path, const ui::Rect& box) {
    b.drawImage(path, box.X, box.Y, box.W, box.H);
  };
  // The dialog covers the level the book was tapped on, which stays on top
  // while it is open.
  env.coverPath = [&b](const catalog::Entry& entry) -> Result<std::string> {
    auto file = b.coverFile(b.stack->top(), entry);
    if (!file) return Unexpected(Error("no cover"));
    return *file;
  };
  return env;
}

}  // namespace

Status browser::openFormatDialog(const catalog::Entry& entry) {
  std::vector<catalog::Link> links = distinctFormatLinks(entry);
  if (links.empty()) return Unexpected(Errorf("%s: no downloadable link", entry.Title));
  auto opened = std::make_unique<dialogState>();
  opened->entry = entry;
  const frame& f = stack->top();
  for (const catalog::Link& link : downloadableFormats(links)) {
    opened->formats.push_back(resolveLinkState(*dev, f.catalog, entry, link));
  }
  opened->catalog = f.catalog;
  opened->login = f.login;
  dialog = std::move(opened);
  return Ok();
}

Result<bool> browser::handleDialogTap(const ui::Tap& tap) {
  DialogEnv env = dialogEnvOf(*this);
  if (::opds::browser::handleDialogTap(env, *dialog, tap)) dialog.reset();
  return false;
}

void browser::renderDialog() {
  DialogEnv env = dialogEnvOf(*this);
  ::opds::browser::renderDialog(env, *dialog);
}

}  // namespace opds::browser
