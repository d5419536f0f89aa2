#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "browser/frame.h"
#include "browser/input.h"
#include "browser/jobs.h"
#include "browser/painter.h"
#include "browser/search_prompt.h"
#include "catalog/client.h"
#include "config/config.h"

// Walking the catalogs: the levels, the pages of a level, and search.
namespace opds::browser {

// What navigates. It owns the level stack, the background fetch of the top
// level's next page and the search templates already resolved; the catalog
// client, the painter (loading indicator, end-of-list line), the input (the
// pause after that line, the note of a fetched page) and the jobs are the
// browser's and outlive it. It loads at most maxFetchedPages catalog pages
// into one level (see MaxFetchedPages), and no page past levelBudgetBytes
// of entries. Loop thread only; the background fetch writes only its
// pageFetch.
class Navigator {
 public:
  Navigator(ContextPtr ctx, catalog::Client& client, Painter& painter, InputSource& input,
            Jobs& work, const std::vector<config::Source>& sources, int maxFetchedPages,
            int64_t levelBudgetBytes = kLevelBudgetBytes);
  // Cancels the background page fetch (it does not wait for it).
  ~Navigator() { cancelBackgroundPageFetch(); }
  Navigator(const Navigator&) = delete;
  Navigator& operator=(const Navigator&) = delete;

  // The level shown.
  frame& top() { return stack_->top(); }
  const levelStack& levels() const { return *stack_; }
  // The bound on catalog pages fetched for one level.
  int maxFetchedPages() const { return maxFetchedPages_; }
  // The bound on the memory a level's entries take.
  int64_t levelBudgetBytes() const { return levelBudgetBytes_; }

  // With exactly one source, its catalog in place of the root. A failure is
  // logged ("error: lone source auto-open: %v") and returned for the error
  // line; the root stays.
  [[nodiscard]] Status openInitialFrame(const std::vector<config::Source>& sources);
  [[nodiscard]] Status openSource(const config::Source& source);
  // Opens a navigation entry of level `from` (whose login it inherits).
  [[nodiscard]] Status openNav(const catalog::Entry& entry, const frame& from);
  // Leaves the top level (never the last).
  void back();
  // The next page of f: the next one loaded, else one fetched (taken from
  // the background fetch when it is for f), else the end-of-list line.
  [[nodiscard]] Status advancePage(frame& f);
  [[nodiscard]] Status fetchNextPage(frame& f);
  [[nodiscard]] Status foregroundFetchNextPage(frame& f);
  // Starts fetching f's next page in the background when f shows one of
  // its last two loaded pages and may load more.
  void maybeStartBackgroundPageFetch(frame& f);
  [[nodiscard]] Status consumeBackgroundPageFetch(frame& f, std::shared_ptr<pageFetch> fetch);
  void cancelBackgroundPageFetch();

  // Searches the catalog of the top level for query (with the template of
  // the nearest level that announces one) and pushes the results as a new
  // level: true when it did, false when there were none. Errors are the
  // template's or the search's, for the error line.
  [[nodiscard]] Result<bool> openSearchResults(const std::string& query);

  // Returns err, noting for the next takeLoginHint whether it is a 401 from
  // a catalog that has no login configured.
  Error NoteLoginRefusal(Error err, bool loginConfigured);
  // Whether the error line should add the hint to put the catalog's login
  // in the feeds file; clears the note.
  bool takeLoginHint();

 private:
  ContextPtr ctx_;
  catalog::Client& client_;
  Painter& painter_;
  InputSource& input_;
  Jobs& work_;
  const int maxFetchedPages_;
  const int64_t levelBudgetBytes_;
  std::unique_ptr<levelStack> stack_;
  std::shared_ptr<pageFetch> backgroundFetch_;
  uint64_t fetch_serial_ = 0;
  SearchTemplates searchTemplates_;
  bool login_hint_due_ = false;  // set by NoteLoginRefusal, cleared by takeLoginHint
};

}  // namespace opds::browser
