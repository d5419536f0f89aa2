#include "browser/browse.h"

namespace opds::browser {

int maxFetchedPages = 400;

void setMaxFetchedPages(int64_t n) { maxFetchedPages = n >= 1 && n <= (1 << 30) ? static_cast<int>(n) : 400; }

Status browse(const ContextPtr&, device::Device&, catalog::Client&, http::Client&,
              const std::vector<config::Source>&, const std::optional<Error>&) {
  // The touch browser is built on the screen, touch and layout modules; until
  // it is wired up, say so plainly instead of showing a blank screen.
  return Unexpected(Error("the touch browser is not available in this version"));
}

}  // namespace opds::browser
