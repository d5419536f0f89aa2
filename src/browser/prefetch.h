#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/logger.h"
#include "browser/frame.h"
#include "browser/jobs.h"
#include "browser/painter.h"
#include "catalog/feed.h"
#include "covers/covers.h"
#include "net/http.h"
#include "ui/tap_queue.h"

// The covers of the entries shown: the cache lookup with a fetch when one
// is missing, and fetching several at a time, for the page shown and, in
// the background, for the next.
namespace opds::browser {

// Cover downloads at once, per batch.
inline constexpr int kCoverWorkers = 4;

// The cover address of an entry: the first thumbnail link (even an empty
// address), else the first non-empty image link, else "".
std::string coverHref(const catalog::Entry& entry);

// Whether a failure only means that the work was called off (ctx ended:
// the user left, a redraw moved on, the program stops), as opposed to a
// server that failed or timed out, which is worth remembering.
inline bool canceledByOwnContext(const Error& err, const ContextPtr& ctx) {
  return IsCanceled(err) && ctx->Done();
}

// Plain functions, safe on any thread:

// The entries of page `page` of level f; none for the root, a negative
// page or one past the end.
std::vector<catalog::Entry> pageEntriesAt(const frame& f, int page);

// Copies of the entries that have a cover address for which `cached(entry)`
// is false, in order.
std::vector<catalog::Entry> missingCovers(const std::vector<catalog::Entry>& entries,
                                          const std::function<bool(const catalog::Entry&)>& cached);

// What one batch needs besides its entries.
struct CoverBatch {
  ContextPtr ctx;
  http::Client* client = nullptr;  // outlives the batch
  std::string dir;
  http::Login login;  // the level's; each cover request carries it where it reaches
  std::shared_ptr<CoverFailures> failures;  // failed addresses are added (not cancellations)
  std::shared_ptr<logger> log;
  // Work the user does not wait for: each cover waits for the request gap.
  bool paced = false;
};

// Fetches the covers of the entries into the cache, at most `workers` (at
// least 1) at once, started in entry order; returns when all have ended.
// Each failure is logged as "prefetch: cover %s: %v". A cover whose server
// asked for a pause that has not ended is left for later, unlogged.
void fetchCoversConcurrently(const CoverBatch& batch, const std::vector<catalog::Entry>& entries,
                             int workers);

// What brings the covers. It owns the running background batch; the
// transfer client, the painter (its loading indicator), the jobs and the
// queue (which hears "covers done") are the browser's and outlive it. Loop
// thread only; the background batch works on copies and touches no level.
class CoverLoader {
 public:
  CoverLoader(ContextPtr ctx, http::Client& transfer, std::string dir, std::shared_ptr<logger> log,
              Painter& painter, Jobs& work, std::shared_ptr<ui::TapQueue> taps);
  // Cancels the background batch (it does not wait for it).
  ~CoverLoader() { cancelBackgroundPrefetch(); }
  CoverLoader(const CoverLoader&) = delete;
  CoverLoader& operator=(const CoverLoader&) = delete;

  // The cached cover of an entry of level f, fetched when missing (with
  // f's login where it reaches); nullopt when it has none or it failed (a
  // failed address is remembered by f and not asked again).
  std::optional<std::string> coverFile(const frame& f, const catalog::Entry& entry);
  // Fetches the missing covers of f's page while the loading indicator
  // shows "loading covers"; returns when all have ended.
  void prefetchPageCovers(frame& f);
  // Starts fetching the missing covers of f's next page in the background,
  // in place of a batch still running.
  void startBackgroundPrefetch(frame& f);
  void cancelBackgroundPrefetch();

 private:
  ContextPtr ctx_;
  http::Client& transfer_;
  const std::string dir_;
  std::shared_ptr<logger> log_;
  Painter& painter_;
  Jobs& work_;
  std::shared_ptr<ui::TapQueue> taps_;
  std::function<void()> prefetchCancel_;  // the running background batch
};

}  // namespace opds::browser
