// Catalog search: the prompt (search_prompt.cc) with its own tap loop on
// the browser's input, then the results level (Navigator::openSearchResults).
#include "browser/browser.h"
#include "browser/search_prompt.h"
#include "browser/strings.h"

namespace opds::browser {

namespace {

PromptEnv promptEnvOf(Painter& painter, InputSource& input) {
  PromptEnv env;
  env.painter = &painter;
  // Waits as the event loop does, with the ten idle minutes counted afresh
  // for every tap the prompt takes.
  env.nextInput = [&input] {
    input.restartIdle();
    return input.nextInput();
  };
  env.sleep = [&input](Clock::duration d) {
    (void)input.pause(std::chrono::duration_cast<std::chrono::milliseconds>(d));
  };
  // Taps made on the list before the prompt showed were aimed at the list.
  env.shown = [&input] { input.markRedrawn(); };
  return env;
}

}  // namespace

Status browser::handleSearch() {
  PromptEnv env = promptEnvOf(painter_, input_);
  std::string query;
  for (;;) {
    auto prompted = runSearchKeyboardWithQuery(env, query);
    if (!prompted) return Unexpected(prompted.error());
    // The browser's ways out stay open while the prompt is: the loop
    // leaves as if it had met them itself.
    if (prompted->ended) {
      pending_exit_ = std::move(prompted->ended);
      return Ok();
    }
    query = prompted->query;
    if (query.empty()) return Ok();

    auto opened = nav_.openSearchResults(query);
    if (!opened) {
      showError(opened.error());
      continue;
    }
    if (!*opened) {
      painter_.drawLine(std::string(painter_.text().SearchNoResults));
      if (auto paused = input_.pause(kErrorPause); !paused) return Unexpected(paused.error());
      continue;
    }
    return Ok();
  }
}

}  // namespace opds::browser
