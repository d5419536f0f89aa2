#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/limit.h"
#include "base/context.h"
#include "catalog/client.h"
#include "catalog/feed.h"
#include "config/config.h"
#include "device/device.h"
#include "library/fetch.h"
#include "net/http.h"

namespace opds::app {

struct Counts {
  int64_t fresh = 0;  // new books (downloaded, or would be in a dry run)
  int64_t present = 0;
  int64_t failed = 0;
  int64_t skipped = 0;  // books offered only through a shop, loan or sample page

  Counts& operator+=(const Counts& o) {
    fresh += o.fresh;
    present += o.present;
    failed += o.failed;
    skipped += o.skipped;
    return *this;
  }
};

// Whether a sync downloads, or only reports what it would download.
enum class SyncMode { kDownload, kDryRun };

// The pages a sync walks per source, the root page included, unless the
// feeds file says otherwise (sync-pages).
inline constexpr int kMaxSyncPages = 20;
// The entries of a navigation feed shown to choose a source from.
inline constexpr int kNavigationChoices = 5;

// Walks one source's root feed and its next pages (at most max_pages, and
// never a page address twice) and fetches every book listed directly on
// them. Progress lines go through the device: also when the bound leaves
// pages unread, and when the source is a navigation feed (its first
// entries, to choose a feed of books from; counted as one failure).
Counts syncFeed(const ContextPtr& ctx, device::Device& dev, catalog::Client& catalog,
                http::Client& transfer, const config::Source& source, SyncMode mode, limiter& lim,
                int max_pages = kMaxSyncPages);

// The last few books a sync downloaded, while threads of their own flush
// them to storage and give them their names, so that the next book's
// transfer need not wait for the storage, and flushes that overlap share
// the file system's commits. Books are recorded and counted as they are
// settled, in the order they were downloaded.
class Finishing {
 public:
  explicit Finishing(device::Device& dev) : dev_(dev) {}
  // Settles what is left, then lets the threads go.
  ~Finishing();
  Finishing(const Finishing&) = delete;
  Finishing& operator=(const Finishing&) = delete;

  // Books being finished at most at once, and threads at most.
  static constexpr size_t kAtOnce = 8;

  // Starts finishing got (kStaged), after settling the oldest book when
  // kAtOnce are being finished.
  void Start(const library::CatalogRef& catalog, const catalog::Entry& entry,
             const catalog::Link& link, std::string title, library::Fetched got);
  // Settles the books finished so far, in order, without waiting.
  void SettleDone();
  // Settles every book being finished when the book of entry and link (in
  // format) may be one of them or go under the same name: its lookup must
  // see their files and record lines.
  void SettleIfClashes(const catalog::Entry& entry, const catalog::Link& link,
                       const std::string& format);
  // Waits for every book being finished, then records and counts them.
  void Settle();
  // What the settled books add up to.
  const Counts& counts() const { return counts_; }

 private:
  struct Book {
    library::CatalogRef catalog;
    catalog::Entry entry;
    catalog::Link link;
    std::string title;
    std::string name;                // safeName: a book that would go under it waits
    library::Fetched got;            // its staged download goes to a thread
    std::optional<Status> finished;  // set by that thread, under mu_
  };
  void settleFirst();
  // A thread's loop: finishes the books waiting until the end.
  void work();

  device::Device& dev_;
  std::deque<std::unique_ptr<Book>> books_;  // in download order; this thread's
  Counts counts_;

  // The threads are made as they are needed, and kept for the next books.
  std::mutex mu_;
  std::condition_variable wake_;      // a book waits for a thread, or the end
  std::condition_variable finished_;  // a book is finished
  std::deque<Book*> waiting_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool ending_ = false;
};

// Fetches one book entry's preferred file unless it is already present
// (library::FetchBook), and puts its outcome into progress lines and
// counts. At most one of the counts is 1; an entry whose acquisition links
// all lead to shop, loan or sample pages is skipped with a line saying so,
// and so is one whose staging file another run is writing. `login` is the
// login of the entry's page (http::Login::ServedFrom the page's address).
// A downloaded book goes to `finishing` and is counted there.
Counts fetchBook(const ContextPtr& ctx, device::Device& dev, http::Client& transfer,
                 const library::CatalogRef& catalog, const catalog::Entry& entry, SyncMode mode,
                 limiter& lim, const http::Login& login, Finishing& finishing);

}  // namespace opds::app
