/*
 * Opens sources, navigation entries and search results as new levels and moves through a level's
 * pages. When the shown page is one of the last two loaded, a job fetches the next feed page in
 * the background, fills a shared pageFetch under its mutex and posts a kPageFetchedNote carrying
 * the fetch's id. Next consumes that result when it belongs to the same frame; otherwise it
 * fetches in the foreground. openSource, openNav, back and a search that finds results each cancel
 * the pending fetch, and backgroundFetch_ holds at most one. Failed fetches pass through
 * NoteLoginRefusal so that the error line can add the login hint.
 */
#include <utility>

#include "browser/navigator.h"
#include "browser/strings.h"
#include "catalog/feedurl.h"

namespace opds::browser {

Navigator::Navigator(ContextPtr ctx, catalog::Client& client, Painter& painter, InputSource& input,
                     Jobs& work, const std::vector<config::Source>& sources, int maxFetchedPages,
                     int64_t levelBudgetBytes)
    : ctx_(std::move(ctx)),
      client_(client),
      painter_(painter),
      input_(input),
      work_(work),
      maxFetchedPages_(maxFetchedPages),
      levelBudgetBytes_(levelBudgetBytes),
      stack_(newLevelStack(newRootFrame(sources))) {}

Status Navigator::openInitialFrame(const std::vector<config::Source>& sources) {
  // With no source or with several sources, the root stays and the call succeeds.
  if (sources.size() != 1) return Ok();
  const config::Source& s = sources[0];
  painter_.showLoading(uiLoading(painter_.text(), s.Name));
  const http::Login login(s.URL, s.User, s.Pass);
  auto feed = client_.Fetch(ctx_, s.URL, login);
  if (!feed) {
    // The 401 hint is noted only when the source has no user set.
    Error err = NoteLoginRefusal(Errorf("%s: %w", s.Name, feed.error()), !s.User.empty());
    painter_.log().Printf("error: lone source auto-open: %v", err);
    return Unexpected(err);
  }
  std::string header = (*feed)->Title.empty() ? s.Name : (*feed)->Title;
  auto opened = newEntryFrameFromFeed(**feed, std::move(header), login);
  opened->catalog = {s.Name, s.URL};
  // The catalog takes the root's place instead of being pushed on top of a one-row source list.
  stack_->replaceBottom(std::move(opened));
  return Ok();
}

Status Navigator::openSource(const config::Source& s) {
  cancelBackgroundPageFetch();
  painter_.showLoading(uiLoading(painter_.text(), s.Name));
  const http::Login login(s.URL, s.User, s.Pass);
  auto feed = client_.Fetch(ctx_, s.URL, login);
  if (!feed) {
    return Unexpected(NoteLoginRefusal(Errorf("%s: %w", s.Name, feed.error()), !s.User.empty()));
  }
  // The feed's title comes first and the source name is the fallback; openNav prefers the entry's
  // title instead.
  std::string header = (*feed)->Title.empty() ? s.Name : (*feed)->Title;
  auto opened = newEntryFrameFromFeed(**feed, std::move(header), login);
  opened->catalog = {s.Name, s.URL};
  stack_->push(std::move(opened));
  return Ok();
}

Status Navigator::openNav(const catalog::Entry& entry, const frame& from) {
  std::string href = entry.NavHref();
  if (href.empty()) return Unexpected(Errorf("%s: no navigation link", entry.Title));
  href = catalog::withPerPage(href, entry.NavKind());
  cancelBackgroundPageFetch();
  painter_.showLoading(uiLoading(painter_.text(), entry.Title));
  // The login goes only where it reaches; the new level keeps it, moved to
  // where its page was served from, for the requests made from there.
  auto feed = client_.Fetch(ctx_, href, from.login);
  if (!feed) {
    return Unexpected(
        NoteLoginRefusal(Errorf("%s: %w", entry.Title, feed.error()), !from.login.empty()));
  }
  std::string header = entry.Title.empty() ? (*feed)->Title : entry.Title;
  auto opened = newEntryFrameFromFeed(**feed, std::move(header), from.login);
  // A level opened from another keeps that level's catalog name and URL.
  opened->catalog = from.catalog;
  stack_->push(std::move(opened));
  return Ok();
}

Status Navigator::advancePage(frame& f) {
  if (f.isRoot) {
    // The root pages through its sources in fixed kListPerPage pages and never fetches.
    if (f.page < lastPageIdx(f.count(), kListPerPage)) ++f.page;
    return Ok();
  }
  return fetchNextPage(f);
}

Status Navigator::fetchNextPage(frame& f) {
  // While a later page is already loaded, Next only moves the index. Only on the last loaded page
  // does it fetch.
  if (f.page < lastPageIdx(f.count(), itemsPerPage(f))) {
    ++f.page;
    return Ok();
  }
  // A background fetch for a different frame id is not used here.
  if (backgroundFetch_ && backgroundFetch_->forFrame == f.id) {
    return consumeBackgroundPageFetch(f, backgroundFetch_);
  }
  return foregroundFetchNextPage(f);
}

Status Navigator::foregroundFetchNextPage(frame& f) {
  // When the page or byte budget is spent, the end-of-list line shows, the page stays where it is,
  // and the pause's status is returned.
  if (!canFetchMore(f, maxFetchedPages_, levelBudgetBytes_)) {
    painter_.drawLine(std::string(painter_.text().EndOfFeed));
    return input_.pause(kErrorPause);
  }
  painter_.showLoading(std::string(painter_.text().LoadingMore));
  auto feed = client_.Fetch(ctx_, f.next, f.login);
  if (!feed) {
    return Unexpected(NoteLoginRefusal(Errorf("loading more: %w", feed.error()), !f.login.empty()));
  }
  appendFetchedPage(f, std::move((*feed)->Entries), (*feed)->Next, (*feed)->URL);
  return Ok();
}

void Navigator::maybeStartBackgroundPageFetch(frame& f) {
  if (f.isRoot) return;
  // A read-ahead already pending for f is left running rather than restarted.
  if (backgroundFetch_ && backgroundFetch_->forFrame == f.id) return;
  if (!canFetchMore(f, maxFetchedPages_, levelBudgetBytes_)) return;
  // Starts only from one of the last two loaded pages. With 3 pages loaded, that means from page
  // index 1 on.
  if (f.page < pageCount(f.count(), itemsPerPage(f)) - 2) return;
  // A server that asked for a pause gets no read-ahead until it ends.
  http::Gate* gate = client_.options().gate.get();
  if (gate && gate->BlockedUntil(http::Origin(f.next))) return;
  // A fetch for another level cannot be pending: leaving a level cancels it.
  cancelBackgroundPageFetch();

  // The child context lets cancelBackgroundPageFetch stop this fetch alone.
  auto [fetchCtx, cancel] = WithCancel(ctx_);
  auto fetch = std::make_shared<pageFetch>();
  // The serial id lets the waiter tell this fetch's note from one posted by an earlier, cancelled
  // fetch.
  fetch->id = ++fetch_serial_;
  fetch->forFrame = f.id;
  fetch->cancel = cancel;
  backgroundFetch_ = fetch;
  // The job captures the shared pageFetch and copies of the URL and login, not the frame. A result
  // that arrives after cancellation lands only in a pageFetch that nobody holds any more.
  work_.Start([fetch, fetchCtx = fetchCtx, client = &client_, q = input_.queue(), url = f.next,
               login = f.login, gate] {
    // A refused or cancelled pacing wait becomes the fetch's error without a request.
    Status paced = gate ? gate->Pace(fetchCtx, http::Origin(url)) : Ok();
    auto feed = paced ? client->Fetch(fetchCtx, url, login)
                      : Result<std::shared_ptr<catalog::Feed>>(Unexpected(paced.error()));
    // Cut here already, so that a page waiting to be shown holds no more
    // than the level will.
    if (feed) {
      for (auto& e : (*feed)->Entries) keepShowable(e);
    }
    {
      std::lock_guard lock(fetch->mu);
      if (feed) {
        fetch->entries = std::move((*feed)->Entries);
        fetch->next = (*feed)->Next;
        fetch->served = (*feed)->URL;
      } else {
        fetch->err = feed.error();
      }
      // done is set under the same lock as the results, and the note is posted only after the lock
      // is released.
      fetch->done = true;
    }
    q->Post(ui::Note{kPageFetchedNote, fetch->id});
  });
}

Status Navigator::consumeBackgroundPageFetch(frame& f, std::shared_ptr<pageFetch> fetch) {
  // Reset first, so that on every path below the fetch is no longer pending.
  backgroundFetch_.reset();
  bool done;
  {
    std::lock_guard lock(fetch->mu);
    done = fetch->done;
  }
  if (!done) {
    painter_.showLoading(std::string(painter_.text().LoadingMore));
    // Waits for this fetch's own note. If ctx_ is cancelled, the wait fails and the fetch is
    // cancelled too.
    auto got = input_.queue()->WaitNote(ctx_, [id = fetch->id](const ui::Note& n) {
      return n.kind == kPageFetchedNote && n.id == id;
    });
    if (!got) {
      fetch->cancel();
      return Unexpected(got.error());
    }
  }
  std::vector<catalog::Entry> entries;
  std::string next, served;
  {
    std::lock_guard lock(fetch->mu);
    // A failed read-ahead is retried once in the foreground. That retry shows the end-of-list line
    // instead when the budget is spent.
    if (fetch->err) {
      fetch->cancel();
      return foregroundFetchNextPage(f);
    }
    entries = std::move(fetch->entries);
    next = std::move(fetch->next);
    served = std::move(fetch->served);
  }
  fetch->cancel();  // releases the fetch's context
  appendFetchedPage(f, std::move(entries), std::move(next), served);
  return Ok();
}

void Navigator::back() {
  cancelBackgroundPageFetch();
  stack_->pop();
}

void Navigator::cancelBackgroundPageFetch() {
  if (!backgroundFetch_) return;
  backgroundFetch_->cancel();
  backgroundFetch_.reset();
}

Result<bool> Navigator::openSearchResults(const std::string& query) {
  std::vector<SearchLink> levels;
  // Walks from the top level down, so the nearest level comes first in levels.
  for (auto it = stack_->frames.rbegin(); it != stack_->frames.rend(); ++it) {
    levels.push_back({(*it)->searchHref, (*it)->searchType});
  }
  const frame& top = stack_->top();
  auto tmpl = resolveSearchTemplate(ctx_, client_, levels, top.login, searchTemplates_);
  if (!tmpl) return Unexpected(NoteLoginRefusal(tmpl.error(), !top.login.empty()));
  painter_.showLoading(uiLoading(painter_.text(), query));
  // Search rather than Fetch: a server that answers a search without hits
  // with 404 gives no results, not an error.
  auto feed = client_.Search(ctx_, *tmpl, query, top.login);
  if (!feed) {
    return Unexpected(NoteLoginRefusal(Errorf("%s: %w", query, feed.error()), !top.login.empty()));
  }
  // With no hits, no level is pushed and the read-ahead of the current level keeps running.
  if ((*feed)->Entries.empty()) return false;
  cancelBackgroundPageFetch();
  auto results =
      newEntryFrameFromFeed(**feed, uiSearchResultsHeader(painter_.text(), query), top.login);
  results->catalog = top.catalog;
  stack_->push(std::move(results));
  return true;
}

Error Navigator::NoteLoginRefusal(Error err, bool loginConfigured) {
  // Overwritten on every call, so only the latest error decides the hint.
  login_hint_due_ = !loginConfigured && err.HTTPStatus() == 401;
  return err;
}

bool Navigator::takeLoginHint() { return std::exchange(login_hint_due_, false); }

}  // namespace opds::browser
