#pragma once

// The format dialog of a book: its rows, their labels, drawing and the
// interactive download with a progress label on the tapped button.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "browser/frame.h"
#include "browser/painter.h"
#include "browser/prefetch.h"
#include "browser/strings.h"
#include "catalog/feed.h"
#include "device/device.h"
#include "library/record.h"
#include "net/http.h"
#include "ui/evdev.h"
#include "ui/layout.h"
#include "ui/screen.h"
#include "ui/tap_queue.h"

namespace opds::browser {

// Where a row of the dialog stands. Only idle and failed rows react to taps.
enum downloadStatus : int {
  statusIdle = 0,         // not on the device; can be downloaded
  statusPresent = 1,      // already on the device
  statusDownloading = 2,  // a download is running
  statusDownloaded = 3,   // downloaded while the dialog was open
  statusFailed = 4,       // the destination lookup or the download failed
};

// One format row of the dialog.
struct linkState {
  catalog::Link link;
  std::string format;               // Format of the link, "bin" when it tells none
  std::string dest;                 // the book file's path; empty until resolved
  std::optional<Error> resolveErr;  // of the last destination lookup
  downloadStatus status = statusIdle;
  int64_t done = 0;   // bytes received (while downloading)
  int64_t total = 0;  // expected size, -1 when unknown (while downloading)
  bool reindexFailed = false;
};

// The open dialog: the book, copied when it opened, and one row per
// offered format (none when the book is EPUB only).
struct dialogState {
  catalog::Entry entry;
  std::vector<linkState> formats;
  // The login of the level the book was listed on; a download sends it
  // only where it reaches.
  http::Login login;
  // The catalog it was listed in, by which the record of downloads knows it.
  library::CatalogRef catalog;
};

// Text sizes and the progress throttle.
inline constexpr int kDialogTextPx = 40;
inline constexpr int kDialogSmallPx = 32;
inline constexpr int kProgressMinPoints = 5;
inline constexpr std::chrono::milliseconds kProgressInterval{500};

// -1 when total <= 0, else done*100/total truncated and held in [0, 100].
int progressPercent(int64_t done, int64_t total);
// The labels below are in t's language.
// The label of a downloading row: percent and sizes, or bytes received when
// the total is unknown (total <= 0).
std::string formatProgress(const uiText& t, int64_t done, int64_t total);
// The download prefix, the format in upper case and, when length > 0, the
// stated size: "Download AZW3 (1.5 MB)".
std::string idleDownloadLabel(const uiText& t, const std::string& format, int64_t length);
// The label of a row and whether it is drawn light on dark (downloadable).
std::pair<std::string, bool> dialogButtonLabel(const uiText& t, const linkState& state);
// Whether a progress report should be drawn: always the first (no lastAt),
// else after kProgressInterval, or after a move of kProgressMinPoints
// percentage points when the total is known.
bool shouldRedrawProgress(std::optional<Clock::time_point> lastAt, int lastPct, int64_t done,
                          int64_t total, Clock::time_point now);
// The entry's Credits when not empty and not the Author, else the Author.
std::string dialogCreditsLine(const catalog::Entry& entry);

// One row for link of entry (as listed in `catalog`), with its destination
// looked up as the sync does (library::resolveLink): present, idle, or
// failed with resolveErr set.
linkState resolveLinkState(device::Device& dev, const library::CatalogRef& catalog,
                           const catalog::Entry& entry, const catalog::Link& link);

// What the dialog uses of the browser: its parts, by reference. All calls
// happen on the event loop's thread; the pointers must outlive the calls.
struct DialogEnv {
  ContextPtr ctx;
  // Draws and logs; the dialog's layout, screen and log are the painter's.
  Painter* painter = nullptr;
  device::Device* dev = nullptr;
  http::Client* transfer = nullptr;
  std::function<Clock::time_point()> now;
  // The covers, fetched with the login of `level`, the level the book was
  // listed on (null: the dialog shows no cover).
  CoverLoader* covers = nullptr;
  const frame* level = nullptr;
  // The browser's tap queue, watched while a download runs so that the
  // user can call it off (null: not watched). Taps are stamped on the
  // clock `now` reads.
  ui::TapQueue* taps = nullptr;
};

// Draws the whole dialog into a cleared framebuffer; the caller refreshes
// the panel. Drawing failures are logged.
void renderDialog(DialogEnv& env, const dialogState& dialog);

// Acts on a tap while the dialog is open: true when the tap closes it
// (outside the box, the close button, or anywhere without rows). A tap on
// an idle or failed row downloads it; true too when the download was called
// off by a tap that closes the dialog.
bool handleDialogTap(DialogEnv& env, dialogState& dialog, const ui::Tap& tap);

// Downloads row i (resuming staged bytes), drawing progress on its button
// only, then re-indexes the library. Every outcome is shown on the button
// and logged. The progress labels are drawn by a thread of their own while
// the calling thread waits in the download, so env's painter is used from
// it in the meantime; every label the throttle let
// through is drawn, in order, before the final one. Meanwhile another
// thread takes the taps from env.taps: one made after the download began
// that would close the dialog, or one on this row, cancels the download,
// whose staged bytes stay for a later resume (the row then reads as
// failed); the others are dropped, as taps made during a download always
// are. True when a tap asked to close the dialog.
bool runDownload(DialogEnv& env, dialogState& dialog, int i);

// Draws a button's label 10 pixels in from its sides, vertically centred.
void drawButtonLabel(DialogEnv& env, const ui::Rect& rect, const std::string& label, bool inverted);
// Clears the button, draws its label and refreshes that area alone with the
// fast waveform.
void redrawButtonRect(DialogEnv& env, const ui::Rect& rect, const std::string& label,
                      bool inverted);

}  // namespace opds::browser
