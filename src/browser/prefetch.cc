/*
 * Finds each entry's cover address and gets covers into the on-disk cache, either one at a time
 * through coverFile or in batches spread over a few threads. A batch works from a CoverBatch of
 * copied values and shared pointers. The background batch for the next page runs on Jobs under its
 * own cancellable child context, touches neither the level nor the loader, and posts a note to the
 * tap queue when done. Failed addresses go into the level's shared failure set, which lookups and
 * batches both consult; cancellations by a batch's own context are not recorded.
 */
#include "browser/prefetch.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

#include "browser/input.h"
#include "browser/strings.h"

namespace opds::browser {

namespace {

constexpr std::string_view kImageRel = "http://opds-spec.org/image";
constexpr std::string_view kThumbnailRel = "http://opds-spec.org/image/thumbnail";

}  // namespace

std::string coverHref(const catalog::Entry& entry) {
  // Two passes let a thumbnail beat an image link listed before it. The prefix test also accepts
  // rels with extra text after the known ones.
  for (const auto& link : entry.Links) {
    if (link.Rel.starts_with(kThumbnailRel)) return link.Href;
  }
  for (const auto& link : entry.Links) {
    if (link.Rel.starts_with(kImageRel) && !link.Href.empty()) return link.Href;
  }
  return "";
}

std::vector<catalog::Entry> pageEntriesAt(const frame& f, int page) {
  if (f.isRoot || page < 0) return {};
  const int64_t per = itemsPerPage(f);
  // With 6 items per page, page 2 of 14 entries gives start 12 and end 14, so the page holds 2
  // entries.
  const int64_t start = page * per;
  const auto n = static_cast<int64_t>(f.entries.size());
  if (start >= n) return {};
  const int64_t end = std::min(start + per, n);
  return {f.entries.begin() + start, f.entries.begin() + end};
}

std::vector<catalog::Entry> missingCovers(
    const std::vector<catalog::Entry>& entries,
    const std::function<bool(const catalog::Entry&)>& cached) {
  std::vector<catalog::Entry> out;
  for (const auto& e : entries) {
    // An entry with no cover address never counts as missing.
    if (!coverHref(e).empty() && !cached(e)) out.push_back(e);
  }
  return out;
}

void fetchCoversConcurrently(const CoverBatch& batch, const std::vector<catalog::Entry>& entries,
                             int workers) {
  std::vector<std::pair<std::string, std::string>> todo;  // id, address
  for (const auto& e : entries) {
    std::string href = coverHref(e);
    if (!href.empty()) todo.emplace_back(e.ID, std::move(href));
  }
  if (todo.empty()) return;
  // Each worker takes the next cover in order: they start in entry order
  // and at most `workers` run at once.
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < todo.size(); i = next++) {
      const auto& [id, href] = todo[i];
      if (http::Gate* gate = batch.client->options().gate.get()) {
        const std::string origin = http::Origin(href);
        // The server asked for a pause that has not ended. The cover is skipped without a log line
        // or a failure record, so a later batch can try it again.
        if (gate->BlockedUntil(origin)) continue;
        if (batch.paced && !gate->Pace(batch.ctx, origin)) continue;  // cancelled
      }
      auto got = covers::Ensure(batch.ctx, *batch.client, batch.dir, id, href, batch.login);
      if (got) continue;
      batch.log->Printf("prefetch: cover %s: %v", id, got.error());
      // Only real failures are remembered; a batch called off through its own context leaves the
      // address free to be asked again.
      if (!canceledByOwnContext(got.error(), batch.ctx) && batch.failures)
        batch.failures->Add(href);
    }
  };
  // No more threads than covers, and a workers value of 0 or less still runs one.
  const size_t n = std::min<size_t>(std::max(workers, 1), todo.size());
  std::vector<std::thread> threads;
  threads.reserve(n);
  for (size_t k = 0; k < n; ++k) threads.emplace_back(work);
  for (auto& t : threads) t.join();
}

namespace {

// The entries of page `page` of f whose cover is neither cached nor known
// to fail.
std::vector<catalog::Entry> toFetch(const frame& f, int page, const std::string& dir) {
  return missingCovers(pageEntriesAt(f, page), [&](const catalog::Entry& e) {
    const std::string href = coverHref(e);
    return f.failedCovers->Has(href) || covers::Cached(dir, e.ID, href);
  });
}

}  // namespace

CoverLoader::CoverLoader(ContextPtr ctx, http::Client& transfer, std::string dir,
                         std::shared_ptr<logger> log, Painter& painter, Jobs& work,
                         std::shared_ptr<ui::TapQueue> taps)
    : ctx_(std::move(ctx)),
      transfer_(transfer),
      dir_(std::move(dir)),
      log_(std::move(log)),
      painter_(painter),
      work_(work),
      taps_(std::move(taps)) {}

std::optional<std::string> CoverLoader::coverFile(const frame& f, const catalog::Entry& entry) {
  const std::string href = coverHref(entry);
  // An address that failed before is not asked again for this level.
  if (href.empty() || f.failedCovers->Has(href)) return std::nullopt;
  auto path = covers::Ensure(ctx_, transfer_, dir_, entry.ID, href, f.login);
  if (!path) {
    if (!canceledByOwnContext(path.error(), ctx_)) f.failedCovers->Add(href);
    return std::nullopt;
  }
  return *path;
}

void CoverLoader::prefetchPageCovers(frame& f) {
  auto list = toFetch(f, f.page, dir_);
  if (list.empty()) return;
  // The indicator is drawn before the blocking fetch; this call returns only after every cover in
  // the list has ended.
  painter_.showLoading(std::string(painter_.text().LoadingCovers));
  CoverBatch batch{ctx_, &transfer_, dir_, f.login, f.failedCovers, log_};
  fetchCoversConcurrently(batch, list, kCoverWorkers);
}

void CoverLoader::startBackgroundPrefetch(frame& f) {
  // The previous batch is cancelled first so at most one background batch stays reachable through
  // prefetchCancel_. That batch is only told to stop and is not awaited.
  cancelBackgroundPrefetch();
  auto list = toFetch(f, f.page + 1, dir_);
  if (list.empty()) return;
  auto [batchCtx, cancel] = WithCancel(ctx_);
  prefetchCancel_ = cancel;
  // The task owns copies: it never touches the level or the loader.
  CoverBatch batch{batchCtx, &transfer_, dir_, f.login, f.failedCovers, log_, /*paced=*/true};
  // The lambda captures the batch, the list and the queue pointer by value, so it outlives this
  // call and the level. The done note is posted after every batch, even a cancelled one.
  work_.Start([batch = std::move(batch), list = std::move(list), q = taps_] {
    fetchCoversConcurrently(batch, list, kCoverWorkers);
    q->Post(ui::Note{kCoversDoneNote, 0});
  });
}

void CoverLoader::cancelBackgroundPrefetch() {
  // Clearing the stored function makes a second call, as from the destructor after a manual
  // cancel, do nothing.
  if (!prefetchCancel_) return;
  prefetchCancel_();
  prefetchCancel_ = nullptr;
}

}  // namespace opds::browser
