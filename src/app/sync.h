#pragma once

#include <string>

#include "app/limit.h"
#include "base/context.h"
#include "net/http.h"
#include "catalog/client.h"
#include "catalog/feed.h"
#include "config/config.h"
#include "device/device.h"

namespace opds::app {

struct Counts {
  int64_t fresh = 0;  // new books (downloaded, or would be in a dry run)
  int64_t present = 0;
  int64_t failed = 0;

  Counts& operator+=(const Counts& o) {
    fresh += o.fresh;
    present += o.present;
    failed += o.failed;
    return *this;
  }
};

// Whether a sync downloads, or only reports what it would download.
enum class SyncMode { kDownload, kDryRun };

// The pages a sync walks per source, the root page included.
inline constexpr int kMaxSyncPages = 20;

// Walks one source's root feed and its next pages and fetches every book
// listed directly on them. Progress lines go through the device.
Counts syncFeed(const ContextPtr& ctx, device::Device& dev, catalog::Client& catalog,
                http::Client& downloads, const config::Source& source, SyncMode mode, limiter& lim);

// Where a book's page came from, so that the catalog's login goes with book
// downloads from the catalog's own origin and nowhere else.
struct PageOrigin {
  // The origin the login belongs to for this page's books: where the page
  // was finally served from when the login reached it there, else the
  // catalog's own address.
  std::string url;
  catalog::Credentials creds;  // the catalog's login
};

// Fetches one book entry's preferred file unless it is already present.
// At most one of the counts is 1; all are 0 for an entry without a usable
// acquisition link and for one whose staging file another run is writing
// (skipped with one line).
Counts fetchBook(const ContextPtr& ctx, device::Device& dev, http::Client& downloads,
                 const catalog::Entry& entry, SyncMode mode, limiter& lim, const PageOrigin& origin);

}  // namespace opds::app
