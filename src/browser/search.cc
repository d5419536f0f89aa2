// Catalog search: the prompt (search_prompt.cc) with its own tap loop on
// the browser's tap queue, the template of the nearest level that announces
// a search description, the results fetch and the results level.
#include "catalog/search.h"

#include "browser/browser.h"
#include "browser/search_prompt.h"
#include "browser/strings.h"

namespace opds::browser {

namespace {

PromptEnv promptEnvOf(browser& b) {
  PromptEnv env;
  env.screen = b.screen;
  env.log = b.log.get();
  env.layout = b.layout;
  env.drawText = [&b](int x, int y, int px, const std::string& text, int maxW, int maxH) {
    b.drawText(x, y, px, text, maxW, maxH);
  };
  // Waits as the event loop does, with the ten idle minutes counted afresh
  // for every tap the prompt takes.
  env.nextTap = [&b] {
    b.restartIdle();
    Input in = b.nextInput();
    ui::TapQueue::Next next;
    switch (in.kind) {
      case Input::Kind::kTap:
        next.event = ui::TapQueue::Event::kTap;
        next.tap = in.tap;
        break;
      case Input::Kind::kIdle:
        next.event = ui::TapQueue::Event::kTimeout;
        break;
      case Input::Kind::kReaderEnded:
        next.event = ui::TapQueue::Event::kReaderEnded;
        next.result = in.result;
        break;
      case Input::Kind::kDone:
        next.event = ui::TapQueue::Event::kDone;
        next.result = in.result;
        break;
    }
    return next;
  };
  env.sleep = [&b](Clock::duration d) {
    (void)b.pause(std::chrono::duration_cast<std::chrono::milliseconds>(d));
  };
  // Taps made on the list before the prompt showed were aimed at the list.
  env.shown = [&b] { b.lastRedrawEndUs = b.clk->MonoNowUs(); };
  return env;
}

}  // namespace

Status browser::handleSearch(ui::TapQueue&) {
  PromptEnv env = promptEnvOf(*this);
  std::string query;
  for (;;) {
    auto prompted = runSearchKeyboardWithQuery(env, query);
    if (!prompted) return Unexpected(prompted.error());
    switch (prompted->end) {
      // The browser's ways out stay open while the prompt is: the loop
      // leaves as if it had met them itself.
      case PromptResult::End::kIdle:
        pendingExit = Input{Input::Kind::kIdle, {}, Ok()};
        return Ok();
      case PromptResult::End::kReaderEnded:
        pendingExit = Input{Input::Kind::kReaderEnded, {}, prompted->reader};
        return Ok();
      case PromptResult::End::kQuery:
        break;
    }
    query = prompted->query;
    if (query.empty()) return Ok();

    std::vector<SearchLink> levels;
    for (auto it = stack->frames.rbegin(); it != stack->frames.rend(); ++it) {
      levels.push_back({(*it)->searchHref, (*it)->searchType});
    }
    const frame& top = stack->top();
    auto tmpl = resolveSearchTemplate(ctx, *client, levels, top.login, searchTemplates);
    if (!tmpl) {
      showError(NoteLoginRefusal(tmpl.error(), !top.login.empty()));
      continue;
    }
    showLoading(uiLoading(query));
    // Search rather than Fetch: a server that answers a search without hits
    // with 404 gives no results, not an error.
    auto feed = client->Search(ctx, *tmpl, query, top.login);
    if (!feed) {
      showError(NoteLoginRefusal(Errorf("%s: %w", query, feed.error()), !top.login.empty()));
      continue;
    }
    if ((*feed)->Entries.empty()) {
      drawLine(std::string(currentText().SearchNoResults));
      if (auto paused = pause(kErrorPause); !paused) return Unexpected(paused.error());
      continue;
    }
    cancelBackgroundPageFetch();
    auto results = newEntryFrameFromFeed(**feed, uiSearchResultsHeader(query), top.login);
    results->catalog = top.catalog;
    stack->push(std::move(results));
    return Ok();
  }
}

}  // namespace opds::browser
