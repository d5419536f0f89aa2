#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "browser/frame.h"
#include "browser/logger.h"
#include "catalog/feed.h"
#include "covers/covers.h"
#include "net/http.h"

// Fetching covers several at a time. Plain functions, safe on any thread.
namespace opds::browser {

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

}  // namespace opds::browser
