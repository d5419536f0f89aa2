#pragma once

// The search prompt: the query field and the on-screen keyboard drawn over
// the list, with a tap loop of its own; and the lookup of a catalog's search
// template through the level stack and the description cache.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "browser/input.h"
#include "browser/painter.h"
#include "browser/strings.h"
#include "catalog/client.h"
#include "catalog/feed.h"
#include "ui/field.h"
#include "ui/keyboard.h"
#include "ui/layout.h"
#include "ui/screen.h"
#include "ui/tap_queue.h"

namespace opds::browser {

inline constexpr int kSearchFieldHeight = 90;
inline constexpr int kSearchKeyboardHeight = 650;
inline constexpr std::chrono::milliseconds kKeyFlash{60};

// The caption shown on a key: the text of the special keys in t's language,
// else the key's own label.
std::string keyDisplayLabel(const uiText& t, const ui::Key& key);
// 40, or 32 when the caption's approximate width at 40 (24 pixels a
// character) exceeds the key's width less 20.
int searchKeySize(const std::string& caption, int keyW);
// Where a caption of `size` pixels starts so that it sits centred in rect
// (never left of it).
ui::Point centeredKeyTextPos(const ui::Rect& rect, const std::string& caption, int size);
// The query field: the full width under the title bar, 90 pixels high.
ui::Rect searchFieldRect(const ui::Layout& layout);
// The keyboard's top edge: 650 pixels above the panel's bottom.
int searchKeyboardTopY(const ui::Layout& layout);

// Number of code points of a UTF-8 text: the "characters" of the width
// estimates.
int runeCount(const std::string& text);

// How the prompt ended: Search or Cancel with the query ("" for Cancel),
// or a way out of the browser met while waiting for a tap (the idle
// time-out or the touch input's end), handed back as it came.
struct PromptResult {
  std::string query;
  std::optional<Input> ended;  // set: the way out, and query is empty
};

// What the prompt uses of the browser. Everything runs on the event loop's
// thread; the pointers must outlive the calls.
struct PromptEnv {
  // Draws and logs; the prompt's layout, screen and log are the painter's.
  Painter* painter = nullptr;
  // The next input, as the event loop reads it: a tap, the end of the touch
  // input, the idle time-out or the context's end.
  std::function<Input()> nextInput;
  // Pauses the loop's thread (the key flash).
  std::function<void(Clock::duration)> sleep;
  // Called once the prompt is on the panel; may be empty.
  std::function<void()> shown;
};

// Shows the prompt with `initial` typed and handles taps, one at a time in
// arrival order, until Search (the field's text), Cancel (""), the idle
// time-out or the end of the touch input. Fails when a full-panel refresh
// fails or the context ends while waiting.
[[nodiscard]] Result<PromptResult> runSearchKeyboardWithQuery(PromptEnv& env,
                                                              const std::string& initial);

void drawSearchTitle(PromptEnv& env);
void drawSearchField(PromptEnv& env, const ui::Field& field);
void redrawSearchField(PromptEnv& env, const ui::Field& field);
void drawSearchKeyboard(PromptEnv& env, const ui::Keyboard& keyboard);
void redrawSearchKeyboard(PromptEnv& env, const ui::Keyboard& keyboard);
void drawKeyLabel(PromptEnv& env, const ui::Key& key, bool inverted);
// The key drawn inverted, shown, a 60 ms pause, drawn normal, shown.
void flashKey(PromptEnv& env, const ui::Key& key);

// A level's search link: the address of its search description (its type
// says how to read it; empty for an OpenSearch description).
struct SearchLink {
  std::string href;
  std::string type;
};

// The first non-empty address of links, taken from the top level down;
// empty when no level announces one.
SearchLink findSearchDiscoveryHref(const std::vector<SearchLink>& topFirst);

// Search templates by description address. Only successful lookups are
// kept; a failed one is tried again next time.
using SearchTemplates = std::map<std::string, std::string>;

// The search template of the nearest level that announces a search
// description: from cache, else fetched with the top level's login and
// stored; the login goes only where it reaches. Errors: "this catalog does not support search",
// "search: %w".
[[nodiscard]] Result<std::string> resolveSearchTemplate(const ContextPtr& ctx,
                                                        catalog::Client& client,
                                                        const std::vector<SearchLink>& topFirst,
                                                        const http::Login& login,
                                                        SearchTemplates& cache);

}  // namespace opds::browser
