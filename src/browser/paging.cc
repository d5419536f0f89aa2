#include <utility>

#include "browser/browser.h"
#include "browser/strings.h"
#include "catalog/feedurl.h"

namespace opds::browser {

void browser::openInitialFrame(const std::vector<config::Source>& sources) {
  if (sources.size() != 1) return;
  const config::Source& s = sources[0];
  showLoading(uiLoading(s.Name));
  const http::Login login(s.URL, s.User, s.Pass);
  auto feed = client->Fetch(ctx, s.URL, login);
  if (!feed) {
    Error err = NoteLoginRefusal(Errorf("%s: %w", s.Name, feed.error()), !s.User.empty());
    log->Printf("error: lone source auto-open: %v", err);
    showError(err);
    return;
  }
  std::string header = (*feed)->Title.empty() ? s.Name : (*feed)->Title;
  auto opened = newEntryFrameFromFeed(**feed, std::move(header), login);
  opened->catalog = {s.Name, s.URL};
  stack->replaceBottom(std::move(opened));
}

Status browser::openSource(const config::Source& s) {
  cancelBackgroundPageFetch();
  showLoading(uiLoading(s.Name));
  const http::Login login(s.URL, s.User, s.Pass);
  auto feed = client->Fetch(ctx, s.URL, login);
  if (!feed) {
    return Unexpected(NoteLoginRefusal(Errorf("%s: %w", s.Name, feed.error()), !s.User.empty()));
  }
  std::string header = (*feed)->Title.empty() ? s.Name : (*feed)->Title;
  auto opened = newEntryFrameFromFeed(**feed, std::move(header), login);
  opened->catalog = {s.Name, s.URL};
  stack->push(std::move(opened));
  return Ok();
}

Status browser::openNav(const catalog::Entry& entry, const frame& from) {
  std::string href = entry.NavHref();
  if (href.empty()) return Unexpected(Errorf("%s: no navigation link", entry.Title));
  href = catalog::withPerPage(href, entry.NavKind());
  cancelBackgroundPageFetch();
  showLoading(uiLoading(entry.Title));
  // The login goes only where it reaches; the new level keeps it, moved to
  // where its page was served from, for the requests made from there.
  auto feed = client->Fetch(ctx, href, from.login);
  if (!feed) {
    return Unexpected(
        NoteLoginRefusal(Errorf("%s: %w", entry.Title, feed.error()), !from.login.empty()));
  }
  std::string header = entry.Title.empty() ? (*feed)->Title : entry.Title;
  auto opened = newEntryFrameFromFeed(**feed, std::move(header), from.login);
  opened->catalog = from.catalog;
  stack->push(std::move(opened));
  return Ok();
}

Status browser::handleRow(int index) {
  frame& f = stack->top();
  const int64_t pos = int64_t{index} + int64_t{itemsPerPage(f)} * f.page;
  if (index < 0 || pos >= f.count()) return Ok();
  if (f.isRoot) return openSource(f.sources[static_cast<size_t>(pos)]);
  // A copy: opening a level may change the stack that holds the entry.
  const catalog::Entry entry = f.entries[static_cast<size_t>(pos)];
  switch (entry.Kind) {
    case catalog::KindNavigation:
      return openNav(entry, f);
    case catalog::KindAcquisition:
      return openFormatDialog(entry);
    default:
      return Unexpected(Errorf("%s: neither navigable nor downloadable", entry.Title));
  }
}

Status browser::advancePage(frame& f) {
  if (f.isRoot) {
    if (f.page < lastPageIdx(f.count(), kListPerPage)) ++f.page;
    return Ok();
  }
  return fetchNextPage(f);
}

Status browser::fetchNextPage(frame& f) {
  if (f.page < lastPageIdx(f.count(), itemsPerPage(f))) {
    ++f.page;
    return Ok();
  }
  if (backgroundFetch && backgroundFetch->forFrame == f.id) {
    return consumeBackgroundPageFetch(f, backgroundFetch);
  }
  return foregroundFetchNextPage(f);
}

Status browser::foregroundFetchNextPage(frame& f) {
  if (!canFetchMore(f)) {
    drawLine(std::string(currentText().EndOfFeed));
    return pause(kErrorPause);
  }
  showLoading(std::string(currentText().LoadingMore));
  auto feed = client->Fetch(ctx, f.next, f.login);
  if (!feed) {
    return Unexpected(NoteLoginRefusal(Errorf("loading more: %w", feed.error()), !f.login.empty()));
  }
  appendFetchedPage(f, std::move((*feed)->Entries), (*feed)->Next, (*feed)->URL);
  return Ok();
}

void browser::maybeStartBackgroundPageFetch(frame& f) {
  if (f.isRoot) return;
  if (backgroundFetch && backgroundFetch->forFrame == f.id) return;
  if (!canFetchMore(f)) return;
  if (f.page < pageCount(f.count(), itemsPerPage(f)) - 2) return;
  // A server that asked for a pause gets no read-ahead until it ends.
  http::Gate* gate = client->options().gate.get();
  if (gate && gate->BlockedUntil(http::Origin(f.next))) return;
  // A fetch for another level cannot be pending: leaving a level cancels it.
  cancelBackgroundPageFetch();

  auto [fetchCtx, cancel] = WithCancel(ctx);
  auto fetch = std::make_shared<pageFetch>();
  fetch->id = ++fetchSerial;
  fetch->forFrame = f.id;
  fetch->cancel = cancel;
  backgroundFetch = fetch;
  work.Start(
      [fetch, fetchCtx = fetchCtx, client = client, q = taps, url = f.next, login = f.login, gate] {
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
          fetch->done = true;
        }
        q->Post(ui::Note{kPageFetchedNote, fetch->id});
      });
}

Status browser::consumeBackgroundPageFetch(frame& f, std::shared_ptr<pageFetch> fetch) {
  backgroundFetch.reset();
  bool done;
  {
    std::lock_guard lock(fetch->mu);
    done = fetch->done;
  }
  if (!done) {
    showLoading(std::string(currentText().LoadingMore));
    auto got = taps->WaitNote(ctx, [id = fetch->id](const ui::Note& n) {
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

void browser::cancelBackgroundPageFetch() {
  if (!backgroundFetch) return;
  backgroundFetch->cancel();
  backgroundFetch.reset();
}

}  // namespace opds::browser
