#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "browser/dialog.h"
#include "browser/frame.h"
#include "browser/jobs.h"
#include "browser/logger.h"
#include "catalog/client.h"
#include "covers/covers.h"
#include "device/device.h"
#include "net/http.h"
#include "ui/layout.h"
#include "ui/screen.h"
#include "ui/tap_queue.h"

// The browser record and its operations. Unless a comment says otherwise,
// every method runs on the event loop's thread, which owns the record, the
// levels and the screen.
namespace opds::browser {

// The kinds of ui::Note the browser posts into its tap queue.
enum NoteKind : int {
  kIdleNote = 1,         // the idle timer of generation `id` fired
  kPauseNote = 2,        // the pause of generation `id` is over
  kPageFetchedNote = 3,  // the pageFetch with this id has ended
  kCoversDoneNote = 4,   // a background cover batch has ended
};

// What nextInput returned for.
struct Input {
  enum class Kind { kTap, kIdle, kReaderEnded, kDone };
  Kind kind = Kind::kDone;
  ui::Tap tap;    // kTap
  Status result;  // kReaderEnded: the reader's result; kDone: the context's error
};

// Fixed times of the browser.
inline constexpr std::chrono::seconds kIdleTimeout{600};
inline constexpr std::chrono::milliseconds kErrorPause{700};
// Cover downloads at once, per batch.
inline constexpr int kCoverWorkers = 4;

// Plain drawing helpers.
// Estimated width of `text` at px pixels: code points x px x 6 / 10.
int approxTextWidth(std::string_view text, int px);
// A one-line box's height: px + 10.
int oneLineHeight(int px);
// text broken into lines no wider than maxW at px pixels (approxTextWidth):
// at blanks, and between characters inside a word wider than a line; a line
// feed starts a new line. At least one line.
std::vector<std::string> WrapText(std::string_view text, int px, int maxW);
// The cover address of an entry: the first thumbnail link (even an empty
// address), else the first non-empty image link, else "".
std::string coverHref(const catalog::Entry& entry);
// The setup screen's lines; with a configuration error other than a
// missing file, a seventh line with the error.
std::vector<std::string> setupMessageLines(const std::optional<Error>& configErr);

// Whether a failure only means that the work was called off (ctx ended:
// the user left, a redraw moved on, the program stops), as opposed to a
// server that failed or timed out, which is worth remembering.
inline bool leftBehind(const Error& err, const ContextPtr& ctx) {
  return IsCanceled(err) && ctx->Done();
}

// The browser record: one per run of browse.
struct browser {
  browser() = default;
  ~browser();
  browser(const browser&) = delete;
  browser& operator=(const browser&) = delete;

  ContextPtr ctx;
  device::Device* dev = nullptr;
  catalog::Client* client = nullptr;
  http::Client* transferClient = nullptr;
  ui::Layout layout;
  ui::Screen* screen = nullptr;
  std::string coverDir;
  std::unique_ptr<levelStack> stack;
  std::shared_ptr<logger> log;
  std::optional<Error> configErr;
  std::string quitReason;
  std::chrono::milliseconds idleTimeout = kIdleTimeout;
  std::unique_ptr<dialogState> dialog;  // null: the list is shown
  std::string fbDevice;
  std::string fbVirtualSizePath;
  std::string fbModesPath;
  std::string screenshotDir;
  std::function<void()> prefetchCancel;  // the running background cover batch
  std::shared_ptr<pageFetch> backgroundFetch;
  std::map<std::string, std::string> searchTemplates;

  // Seams. The clock times the idle exit, the pauses and the age of taps;
  // the queue carries taps, the reader's end and the notes of timers and
  // background work, so that one wait covers them all.
  std::shared_ptr<TimeSource> clk;
  std::shared_ptr<ui::TapQueue> taps;
  Jobs work;  // background tasks, waited for (bounded) on the way out
  std::function<void(const ui::Note&)> noteSeen;  // may be empty

  // --- event loop (loop.cc) ---
  // Draws, then handles taps until a way out; see browse.
  [[nodiscard]] Status loop();
  // Acts on one tap; true to quit (the close button only). Errors are the
  // tap action's, for showError.
  [[nodiscard]] Result<bool> handleTap(const ui::Tap& tap);
  // What a tap at (x, y) touched on level f's list or grid.
  ui::HitResult hitFrame(const frame& f, int x, int y) const;
  // Discards the queued taps without waiting.
  void drainTaps();
  // The next thing the user or the system did: a tap made after the last
  // redraw ended (older ones are dropped), the idle time-out, the touch
  // reader's end or the context's end. Other notes are passed over. For
  // every tap loop, the search screen's too.
  Input nextInput();
  // What the loop does for a way out that nextInput reported (not a tap):
  // the idle line and success, or the reader's or the context's result.
  [[nodiscard]] Status leave(const Input& in);
  // A tap loop inside a tap's handling (search) that meets a way out stores
  // it here and returns; the loop then leaves as if it had met it itself.
  std::optional<Input> pendingExit;
  // (Re)starts the idle timer at idleTimeout; an expiry of an earlier
  // start no longer counts. stopIdle stops it.
  void restartIdle();
  void stopIdle();
  // Waits d on the browser's clock; the context's error if it ends first.
  [[nodiscard]] Status pause(std::chrono::milliseconds d);
  // Cancels the background page fetch and cover batch and waits, bounded,
  // for the background tasks to end. The way out calls it.
  void stopBackground();

  // --- levels and paging (paging.cc) ---
  void openInitialFrame(const std::vector<config::Source>& sources);
  [[nodiscard]] Status openSource(const config::Source& source);
  // Opens a navigation entry of level `from` (whose login it inherits).
  [[nodiscard]] Status openNav(const catalog::Entry& entry, const frame& from);
  [[nodiscard]] Status handleRow(int index);
  [[nodiscard]] Status advancePage(frame& f);
  [[nodiscard]] Status fetchNextPage(frame& f);
  [[nodiscard]] Status foregroundFetchNextPage(frame& f);
  void maybeStartBackgroundPageFetch(frame& f);
  [[nodiscard]] Status consumeBackgroundPageFetch(frame& f, std::shared_ptr<pageFetch> fetch);
  void cancelBackgroundPageFetch();

  // --- drawing (render.cc, draw.cc) ---
  // One full redraw; only the first clear and the final refresh can fail.
  [[nodiscard]] Status render();
  void renderFrame();
  void drawTitleBar(const std::string& header);
  void drawCloseGlyph();
  // The title part and the loading part of the title bar.
  std::pair<ui::Rect, ui::Rect> titleBarSplit() const;
  ui::Rect loadingRect() const;
  void renderSourceRow(int i, const config::Source& source);
  void renderEntryRow(int i, const catalog::Entry& entry);
  void renderCell(int i, const catalog::Entry& entry);
  void renderFooter(const std::string& indicator);
  void renderSetupMessage();
  void showLoading(const std::string& text);
  // A full-screen message, wrapped over as many lines as it needs from the
  // middle of the panel (starting higher when that is too little room, never
  // over the title bar or the footer); failures are logged or ignored.
  void drawLine(const std::string& text);
  template <typename... A>
  void status(std::string_view format, const A&... args) {
    drawLine(Sprintf(format, args...));
  }
  // The error line, then a pause of 700 ms on the clock. A 401 noted by
  // NoteLoginRefusal adds the hint to put the catalog's login in the feeds
  // file.
  void showError(const Error& err);
  // Returns err, noting for the next showError whether it is a 401 from a
  // catalog that has no login configured.
  Error NoteLoginRefusal(Error err, bool loginConfigured);
  bool login_hint_due = false;  // set by NoteLoginRefusal, cleared by showError
  void drawText(int x, int y, int px, const std::string& text, int maxW, int maxH);
  void drawImage(const std::string& path, int x, int y, int w, int h);
  // The cached cover of an entry of level f, fetched when missing (with
  // f's login where it reaches); nullopt when it has none or it failed (a
  // failed address is remembered by f and not asked again).
  std::optional<std::string> coverFile(const frame& f, const catalog::Entry& entry);

  // --- cover prefetch (prefetch.cc) ---
  void prefetchPageCovers(frame& f);
  void startBackgroundPrefetch(frame& f);
  void cancelBackgroundPrefetch();

  // --- not built yet: format dialog, search, screenshots ---
  [[nodiscard]] Status openFormatDialog(const catalog::Entry& entry);
  [[nodiscard]] Result<bool> handleDialogTap(const ui::Tap& tap);
  void renderDialog();
  [[nodiscard]] Status handleSearch(ui::TapQueue& queue);
  [[nodiscard]] Status handleScreenshot();

  // Loop-thread state of the seams.
  int64_t lastRedrawEndUs = 0;  // monotonic time at the end of the last redraw
  std::unique_ptr<Timer> idleTimer;
  uint64_t idleGeneration = 0;
  uint64_t pauseGeneration = 0;
  uint64_t fetchSerial = 0;
};

}  // namespace opds::browser
