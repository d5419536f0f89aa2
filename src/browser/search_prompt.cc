/*
 * Draws the search prompt (title, query field and on-screen keyboard) over the panel and runs its
 * own tap loop, and separately looks up a catalog's search template. runSearchKeyboardWithQuery
 * paints the title, field and keys into the screen, shows them with one full refresh, then takes
 * inputs one at a time from env.nextInput. Each tap on a key flashes that key, then redraws only
 * the field or only the keyboard with a fast refresh of that region. A failed clear or text draw
 * is only logged, while a failed full refresh ends the prompt with an error. resolveSearchTemplate
 * takes the first level with a link and caches each template found under the link's address.
 */
#include "browser/search_prompt.h"

#include <algorithm>

#include "base/format.h"
#include "base/logger.h"
#include "browser/painter.h"
#include "browser/strings.h"
#include "ui/field.h"

namespace opds::browser {

namespace {

// Caption, small caption, title and field text sizes in pixels; searchKeySize drops a caption from
// kKeyPx to kKeySmallPx when it would overflow its key.
constexpr int kKeyPx = 40;
constexpr int kKeySmallPx = 32;
constexpr int kTitlePx = 52;
constexpr int kFieldPx = 40;

}  // namespace

int runeCount(const std::string& text) {
  int n = 0;
  // Each DecodeRune call moves pos past one code point, so n counts code points, not bytes: "é" is
  // two bytes and counts 1.
  for (size_t pos = 0; pos < text.size(); ++n) DecodeRune(text, &pos);
  return n;
}

// Only the five special actions are translated; character keys, layer keys and anything else show
// key.Label as it is, so Backspace reads "Del" in English and "Xóa" in Vietnamese.
std::string keyDisplayLabel(const uiText& t, const ui::Key& key) {
  switch (key.Action) {
    case ui::KeyAction::KeyBackspace:
      return std::string(t.SearchBackspace);
    case ui::KeyAction::KeyClear:
      return std::string(t.SearchClear);
    case ui::KeyAction::KeySpace:
      return std::string(t.SearchSpace);
    case ui::KeyAction::KeySearch:
      return std::string(t.Search);
    case ui::KeyAction::KeyCancel:
      return std::string(t.SearchCancel);
    default:
      return key.Label;
  }
}

int searchKeySize(const std::string& caption, int keyW) {
  // With the width estimate at 24 pixels a character, "Cancel" on a 138-pixel key gives 144 > 118
  // and drops to 32, while "Hủy" gives 72 and keeps 40.
  return approxTextWidth(caption, kKeyPx) > keyW - 20 ? kKeySmallPx : kKeyPx;
}

ui::Point centeredKeyTextPos(const ui::Rect& rect, const std::string& caption, int size) {
  int textW = approxTextWidth(caption, size);
  // A caption wider than the key would start left of it; the max clamps it to the key's left edge,
  // and the right side then overflows instead.
  int x = std::max(rect.X + (rect.W - textW) / 2, rect.X);
  return {x, rect.Y + (rect.H - size) / 2};
}

ui::Rect searchFieldRect(const ui::Layout& layout) {
  // Starts where the title bar ends: with the 1236x1648 layout that is y 120, giving {0, 120,
  // 1236, 90}.
  return {0, layout.TitleBar.Y + layout.TitleBar.H, layout.Bounds.W, kSearchFieldHeight};
}

// 1648 - 650 puts the keyboard's top at y 998 on the 1236x1648 panel.
int searchKeyboardTopY(const ui::Layout& layout) { return layout.Bounds.H - kSearchKeyboardHeight; }

void drawSearchTitle(PromptEnv& env) {
  const ui::Rect& bar = env.painter->layout().TitleBar;
  // Only paints into the screen; nothing is refreshed here, so the caller must refresh afterwards.
  if (auto cleared = env.painter->screen().ClearRect(bar.X, bar.Y, bar.W, bar.H); !cleared) {
    env.painter->log().Printf("render: clear search title failed: %v", cleared.error());
  }
  env.painter->drawText(bar.X + 10, bar.Y + (bar.H - kTitlePx) / 2, kTitlePx,
                        std::string(env.painter->text().Search), bar.W - 20, kTitlePx + 10);
}

void drawSearchField(PromptEnv& env, const ui::Field& field) {
  ui::Rect r = searchFieldRect(env.painter->layout());
  if (auto cleared = env.painter->screen().ClearRect(r.X, r.Y, r.W, r.H); !cleared) {
    env.painter->log().Printf("render: clear search field failed: %v", cleared.error());
  }
  // Text sits 25 pixels below the field's top (y 145 under a 120-pixel title bar), and the
  // trailing "_" marks the end of the query.
  env.painter->drawText(10, r.Y + 25, kFieldPx, field.Text() + "_",
                        env.painter->layout().Bounds.W - 20, kFieldPx + 10);
}

void redrawSearchField(PromptEnv& env, const ui::Field& field) {
  drawSearchField(env, field);
  ui::Rect r = searchFieldRect(env.painter->layout());
  // Refreshes only the field's rectangle, leaving the keyboard on the panel untouched.
  refreshFast(env.painter->screen(), env.painter->log(), r, "search field");
}

void drawKeyLabel(PromptEnv& env, const ui::Key& key, bool inverted) {
  const ui::Rect& r = key.Rect;
  // Clearing the key first lets the new caption replace the old pixels instead of drawing over
  // them.
  if (auto cleared = env.painter->screen().ClearRect(r.X, r.Y, r.W, r.H); !cleared) {
    env.painter->log().Printf("render: clear key rect failed: %v", cleared.error());
  }
  std::string caption = keyDisplayLabel(env.painter->text(), key);
  int size = searchKeySize(caption, r.W);
  ui::Point at = centeredKeyTextPos(r, caption, size);
  // What is left of the key from the caption on: an inverted caption's box
  // is drawn dark, and must end where the key does.
  const int maxW = r.X + r.W - at.X;
  if (!inverted) {
    env.painter->drawText(at.X, at.Y, size, caption, maxW, size + 10);
    return;
  }
  if (auto drawn = env.painter->screen().InvertedText(at.X, at.Y, size, caption, maxW, size + 10);
      !drawn) {
    env.painter->log().Printf("render: text %q failed: %v", caption, drawn.error());
  }
}

void drawSearchKeyboard(PromptEnv& env, const ui::Keyboard& keyboard) {
  // Paints every key of the current layer, without a refresh.
  for (const ui::Key& key : keyboard.Keys()) drawKeyLabel(env, key, false);
}

void redrawSearchKeyboard(PromptEnv& env, const ui::Keyboard& keyboard) {
  drawSearchKeyboard(env, keyboard);
  ui::Rect r = keyboard.Rect();
  // Used after a layer change: every key's caption changes, so the whole keyboard rectangle is
  // refreshed.
  refreshFast(env.painter->screen(), env.painter->log(), r, "keyboard");
}

void flashKey(PromptEnv& env, const ui::Key& key) {
  const ui::Rect& r = key.Rect;
  drawKeyLabel(env, key, true);
  refreshFast(env.painter->screen(), env.painter->log(), r, "key press");
  // The pause goes through env.sleep, so the key stays inverted on the panel for kKeyFlash before
  // being restored.
  env.sleep(kKeyFlash);
  drawKeyLabel(env, key, false);
  refreshFast(env.painter->screen(), env.painter->log(), r, "key release");
}

Result<PromptResult> runSearchKeyboardWithQuery(PromptEnv& env, const std::string& initial) {
  ui::Field field = ui::NewField();
  // The initial text is inserted one code point at a time, so the prompt reopens holding the
  // previous query that handleSearch passes back in.
  for (size_t pos = 0; pos < initial.size();) field.Insert(DecodeRune(initial, &pos));
  ui::Keyboard keyboard =
      ui::NewKeyboard(env.painter->layout().Bounds.W, env.painter->layout().Bounds.H,
                      searchKeyboardTopY(env.painter->layout()));

  drawSearchTitle(env);
  drawSearchField(env, field);
  drawSearchKeyboard(env, keyboard);
  // The opening frame is the only full refresh before a key ends the prompt; if it fails, no tap
  // is read.
  if (auto shown = env.painter->screen().Refresh(); !shown) return Unexpected(shown.error());
  // Called only after the refresh, so the caller can mark the prompt as shown once it is really on
  // the panel.
  if (env.shown) env.shown();

  for (;;) {
    Input in = env.nextInput();
    switch (in.kind) {
      case Input::Kind::kDone:
        // The context ended: a successful result becomes a canceled error, otherwise the input's
        // own error is passed on.
        return Unexpected(in.result ? CanceledError() : in.result.error());
      case Input::Kind::kReaderEnded:
      case Input::Kind::kIdle:
        // The input is handed back whole, with its kind and its result, so the caller can leave
        // the browser as its own loop would.
        return PromptResult{"", std::move(in)};
      case Input::Kind::kTap:
        break;
    }
    std::optional<ui::Key> key = keyboard.Hit(in.tap.X, in.tap.Y);
    // Taps outside every key and taps on inert keys are dropped without a flash or a redraw.
    if (!key || key->Action == ui::KeyAction::KeyNone) continue;
    // The flash happens before any action, so Search and Cancel flash too: each hit key costs one
    // pause.
    flashKey(env, *key);
    switch (key->Action) {
      case ui::KeyAction::KeyChar:
        field.Insert(key->Char);
        redrawSearchField(env, field);
        break;
      case ui::KeyAction::KeyBackspace:
        field.Backspace();
        redrawSearchField(env, field);
        break;
      case ui::KeyAction::KeyClear:
        field.Clear();
        redrawSearchField(env, field);
        break;
      case ui::KeyAction::KeySpace:
        field.Insert(U' ');
        redrawSearchField(env, field);
        break;
      case ui::KeyAction::KeyLayer:
        keyboard.NextLayer();
        redrawSearchKeyboard(env, keyboard);
        break;
      case ui::KeyAction::KeySearch:
      // An empty query from Search looks the same as Cancel to handleSearch, which leaves on an
      // empty query.
      case ui::KeyAction::KeyCancel: {
        std::string query = key->Action == ui::KeyAction::KeySearch ? field.Text() : "";
        // A full refresh before returning; its failure replaces the query with an error.
        if (auto shown = env.painter->screen().Refresh(); !shown) return Unexpected(shown.error());
        return PromptResult{query, std::nullopt};
      }
      case ui::KeyAction::KeyNone:
        break;
    }
  }
}

SearchLink findSearchDiscoveryHref(const std::vector<SearchLink>& topFirst) {
  for (const SearchLink& link : topFirst) {
    // Levels come top first, so the first level that has an address wins; its type is returned
    // with it.
    if (!link.href.empty()) return link;
  }
  return {};
}

Result<std::string> resolveSearchTemplate(const ContextPtr& ctx, catalog::Client& client,
                                          const std::vector<SearchLink>& topFirst,
                                          const http::Login& login, SearchTemplates& cache) {
  SearchLink link = findSearchDiscoveryHref(topFirst);
  if (link.href.empty()) return Unexpected(Error("this catalog does not support search"));
  // The cache is keyed by address alone, so a hit skips the client whatever the link's type.
  if (auto cached = cache.find(link.href); cached != cache.end()) return cached->second;
  // The one place a search link becomes a template: an Atom link is one
  // itself, any other names an OpenSearch description.
  auto tmpl = client.SearchTemplate(ctx, link.href, link.type, login);
  // Failures are wrapped and never stored, so the next call fetches again.
  if (!tmpl) return Unexpected(Errorf("search: %w", tmpl.error()));
  cache[link.href] = *tmpl;
  return *tmpl;
}

}  // namespace opds::browser
