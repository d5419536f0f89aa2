#include "app/sync.h"

#include <set>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "catalog/format.h"
#include "library/name.h"

namespace opds::app {
namespace {

// Text from a catalog as it goes into a progress line: control characters
// (a newline in a title or an address would forge a line) shown as "?".
std::string Shown(std::string_view text) { return ShownText(text); }

std::string Shown(const Error& err) { return Shown(err.message()); }

}  // namespace

namespace {

// A root feed that lists catalogs and no books: say so, with the first few
// entries to choose a source from.
bool reportNavigationFeed(device::Device& dev, const catalog::Feed& feed) {
  std::vector<const catalog::Entry*> nav;
  for (const auto& entry : feed.Entries) {
    if (entry.Kind == catalog::KindAcquisition) return false;
    if (!entry.NavHref().empty()) nav.push_back(&entry);
  }
  if (nav.empty()) return false;
  dev.Logf("  this feed lists catalogs, not books; give one of these addresses in the feeds file:");
  for (size_t i = 0; i < nav.size() && i < kNavigationChoices; ++i) {
    dev.Logf("    %s: %s", nav[i]->Title, nav[i]->NavHref());
  }
  if (nav.size() > kNavigationChoices) dev.Logf("    (%d more)", nav.size() - kNavigationChoices);
  return true;
}

// "buy", "borrow", "sample", "web page": what the entry's links lead to.
std::string notBookKinds(const std::vector<catalog::Link>& links) {
  std::vector<std::string> kinds;
  for (const auto& l : links) {
    std::string kind = catalog::NotBookKind(l);
    bool seen = false;
    for (const auto& k : kinds) seen = seen || k == kind;
    if (!seen) kinds.push_back(kind);
  }
  std::string out;
  for (const auto& k : kinds) out += (out.empty() ? "" : ", ") + k;
  return out;
}

}  // namespace

namespace {

Counts walkFeed(const ContextPtr& ctx, device::Device& dev, catalog::Client& catalog,
                http::Client& transfer, const config::Source& source, SyncMode mode, limiter& lim,
                int max_pages, Finishing& finishing) {
  Counts counts;
  // The login belongs to the origin of the catalog's address, and moves to
  // https with the catalog when a page is served from there: a next page
  // elsewhere, and the books of a page served from elsewhere, go without.
  http::Login login(source.URL, source.User, source.Pass);
  std::string page_url = source.URL;
  std::set<std::string> read;  // page addresses fetched: a next link back to one ends the walk
  int pages = 0;
  for (; pages < max_pages && !page_url.empty() && !read.count(page_url); ++pages) {
    if (lim.reached()) return counts;
    read.insert(page_url);
    auto feed = catalog.Fetch(ctx, page_url, login);
    if (!feed) {
      dev.Logf("  fetch failed: %s", Shown(feed.error()));
      ++counts.failed;
      return counts;
    }
    if ((*feed)->Skipped > 0) dev.Logf("  (%d unreadable entries skipped)", (*feed)->Skipped);
    if (pages == 0 && reportNavigationFeed(dev, **feed)) {
      ++counts.failed;
      return counts;
    }
    login = login.ServedFrom((*feed)->URL);
    const library::CatalogRef book_catalog{source.Name, source.URL};
    for (const auto& entry : (*feed)->Entries) {
      if (lim.reached()) break;
      if (entry.Kind != catalog::KindAcquisition) continue;
      counts += fetchBook(ctx, dev, transfer, book_catalog, entry, mode, lim, login, finishing);
    }
    page_url = (*feed)->Next;
  }
  if (!page_url.empty() && !read.count(page_url) && !lim.reached()) {
    dev.Logf("  stopped after %d pages; the catalog has more (raise sync-pages in the feeds file)",
             pages);
  }
  return counts;
}

}  // namespace

Counts syncFeed(const ContextPtr& ctx, device::Device& dev, catalog::Client& catalog,
                http::Client& transfer, const config::Source& source, SyncMode mode, limiter& lim,
                int max_pages) {
  library::RecordBatch batch(dev);
  Counts counts;
  {
    Finishing finishing(dev);
    counts = walkFeed(ctx, dev, catalog, transfer, source, mode, lim, max_pages, finishing);
    finishing.Settle();
    counts += finishing.counts();
  }
  if (Status written = batch.Finish(); !written) dev.Logf("  note: %v", written.error());
  return counts;
}

Finishing::~Finishing() {
  Settle();
  {
    std::lock_guard lock(mu_);
    ending_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void Finishing::Start(const library::CatalogRef& catalog, const catalog::Entry& entry,
                      const catalog::Link& link, std::string title, library::Fetched got) {
  SettleDone();
  if (books_.size() >= kAtOnce) settleFirst();
  books_.push_back(std::make_unique<Book>(Book{
      catalog, entry, link, std::move(title),
      library::safeName(entry.Title, entry.Author, got.format), std::move(got), std::nullopt}));
  Book* b = books_.back().get();
  {
    std::lock_guard lock(mu_);
    waiting_.push_back(b);
    if (idle_ == 0 && threads_.size() < kAtOnce) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        // No thread to be had: the threads there are take it, or this one.
      }
    }
    if (threads_.empty()) {
      waiting_.pop_back();
      b->finished = b->got.staged->Finish();
      return;
    }
  }
  wake_.notify_one();
}

void Finishing::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return ending_ || !waiting_.empty(); });
    --idle_;
    if (waiting_.empty()) return;
    Book* b = waiting_.front();
    waiting_.pop_front();
    lock.unlock();
    Status finished = b->got.staged->Finish();
    lock.lock();
    b->finished = std::move(finished);
    finished_.notify_all();
  }
}

void Finishing::SettleDone() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (books_.empty() || !books_.front()->finished) return;
    }
    settleFirst();
  }
}

void Finishing::SettleIfClashes(const catalog::Entry& entry, const catalog::Link& link,
                                const std::string& format) {
  if (books_.empty()) return;
  const std::string name = library::safeName(entry.Title, entry.Author, format);
  const std::string_view id = TrimSpace(entry.ID);
  for (const auto& b : books_) {
    if ((!id.empty() && id == TrimSpace(b->entry.ID)) || link.Href == b->link.Href ||
        name == b->name) {
      Settle();
      return;
    }
  }
}

void Finishing::Settle() {
  while (!books_.empty()) settleFirst();
}

void Finishing::settleFirst() {
  std::unique_ptr<Book> b = std::move(books_.front());
  books_.pop_front();
  Status finished = [&] {
    std::unique_lock lock(mu_);
    finished_.wait(lock, [&] { return b->finished.has_value(); });
    return *b->finished;
  }();
  b->got.staged.reset();
  if (!finished) {
    dev_.Logf("  %s: %s", b->title, Shown(finished.error()));
    ++counts_.failed;
    return;
  }
  if (Status noted = library::recordFetched(dev_, b->catalog, b->entry, b->link, b->got); !noted) {
    dev_.Logf("    note: %s: %v", b->title, noted.error());
  }
  ++counts_.fresh;
}

Counts fetchBook(const ContextPtr& ctx, device::Device& dev, http::Client& transfer,
                 const library::CatalogRef& catalog, const catalog::Entry& entry, SyncMode mode,
                 limiter& lim, const http::Login& login, Finishing& finishing) {
  finishing.SettleDone();
  auto link = catalog::PreferredFormat(entry);
  if (!link) {
    std::vector<catalog::Link> shops = entry.NotBookLinks();
    if (shops.empty()) return {};
    dev.Logf("  %s: skipped, no book file offered (only %s)", Shown(entry.Title),
             notBookKinds(shops));
    Counts skipped;
    skipped.skipped = 1;
    return skipped;
  }
  const std::string title = Shown(entry.Title);
  library::FetchHooks hooks;
  std::string format = library::BookFormat(*link);
  bool announced = false;
  auto announce = [&] {
    if (!announced) dev.Logf("  %s [%s]", title, format);
    announced = true;
  };
  hooks.started = announce;
  library::FetchMode fetch_mode =
      mode == SyncMode::kDryRun ? library::FetchMode::kDryRun : library::FetchMode::kStage;
  // A server that asked to be left alone for the rest of the run has said
  // so on its line; its books that are not here count as failed, for the
  // next run to fetch, without a request.
  const auto& gate = transfer.options().gate;
  const bool abandoned = gate && gate->AnyAbandoned() && gate->Abandoned(http::Origin(link->Href));
  if (abandoned) fetch_mode = library::FetchMode::kDryRun;
  finishing.SettleIfClashes(entry, *link, format);
  library::Fetched got =
      library::FetchBook(ctx, dev, transfer, catalog, entry, *link, login, fetch_mode, hooks);
  switch (got.kind) {
    case library::Fetched::Kind::kPresent:
      return {0, 1, 0};
    case library::Fetched::Kind::kWouldFetch:
      if (abandoned) return {0, 0, 1};
      dev.Logf("  would fetch: %s [%s]", title, got.format);
      lim.take();
      return {1, 0, 0};
    case library::Fetched::Kind::kBusy:
      // Another run (a second sync, the browser) is fetching it right now.
      dev.Logf("  %s: being downloaded by another run; skipped", title);
      return {};
    case library::Fetched::Kind::kFailed:
      if (got.step == library::Fetched::Step::kDownload) {
        announce();  // a download refused before it began still has its line
        dev.Logf("    failed: %s", Shown(*got.error));
      } else {
        dev.Logf("  %s: %s", title, Shown(*got.error));
      }
      return {0, 0, 1};
    case library::Fetched::Kind::kStaged:
      lim.take();
      finishing.Start(catalog, entry, *link, title, std::move(got));
      return {};
    case library::Fetched::Kind::kDownloaded:
      break;
  }
  if (got.record_error) dev.Logf("    note: %v", *got.record_error);
  lim.take();
  return {1, 0, 0};
}

}  // namespace opds::app
