#include "app/sync.h"

#include "library/name.h"
#include "base/files.h"
#include "catalog/format.h"
#include "download/download.h"

namespace opds::app {

Counts syncFeed(const ContextPtr& ctx, device::Device& dev, catalog::Client& catalog,
                http::Client& downloads, const config::Source& source, SyncMode mode, limiter& lim) {
  Counts counts;
  catalog::Credentials creds{source.User, source.Pass};
  std::string page_url = source.URL;
  for (int pages = 0; pages < kMaxSyncPages && !page_url.empty(); ++pages) {
    if (lim.reached()) break;
    auto feed = catalog.Fetch(ctx, page_url, creds);
    if (!feed) {
      dev.Logf("  fetch failed: %v", feed.error());
      ++counts.failed;
      return counts;
    }
    if ((*feed)->Skipped > 0) dev.Logf("  (%d unreadable entries skipped)", (*feed)->Skipped);
    PageOrigin origin{page_url, creds};
    for (const auto& entry : (*feed)->Entries) {
      if (lim.reached()) break;
      if (entry.Kind != catalog::KindAcquisition) continue;
      counts += fetchBook(ctx, dev, downloads, entry, mode, lim, origin);
    }
    page_url = (*feed)->Next;
  }
  return counts;
}

Counts fetchBook(const ContextPtr& ctx, device::Device& dev, http::Client& downloads,
                 const catalog::Entry& entry, SyncMode mode, limiter& lim, const PageOrigin& origin) {
  auto link = catalog::PreferredFormat(entry);
  if (!link) return {};
  std::string format = catalog::Format(*link);
  if (format.empty()) format = "bin";

  std::string folder = dev.Dir(format);
  if (auto made = MkdirAll(folder, 0755); !made) {
    dev.Logf("  %s: %v", entry.Title, made.error());
    return {0, 0, 1};
  }
  auto dest = library::resolveDest(folder, entry.Title, entry.Author, format, link->Length, entry.ID);
  if (!dest) {
    dev.Logf("  %s: %v", entry.Title, dest.error());
    return {0, 0, 1};
  }
  if (dest->exists) return {0, 1, 0};

  if (mode == SyncMode::kDryRun) {
    dev.Logf("  would fetch: %s [%s]", entry.Title, format);
    lim.take();
    return {1, 0, 0};
  }

  dev.Logf("  %s [%s]", entry.Title, format);
  download::GetOptions options;
  options.link_type = link->Type;
  // The catalog's login belongs to the catalog's own server: a book hosted
  // elsewhere never sees it.
  if (!origin.creds.User.empty() && !http::Origin(link->Href).empty() &&
      http::Origin(link->Href) == http::Origin(origin.url)) {
    options.user = origin.creds.User;
    options.pass = origin.creds.Pass;
  }
  if (auto got = download::Get(ctx, downloads, link->Href, dest->path, nullptr, options); !got) {
    dev.Logf("    failed: %v", got.error());
    return {0, 0, 1};
  }
  lim.take();
  return {1, 0, 0};
}

}  // namespace opds::app
