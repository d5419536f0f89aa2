#include "browser/format_dialog.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <tuple>

#include "base/files.h"
#include "base/format.h"
#include "base/logger.h"
#include "browser/painter.h"
#include "browser/strings.h"
#include "catalog/format.h"
#include "library/fetch.h"
#include "library/name.h"
#include "ui/dialog_layout.h"

namespace opds::browser {

namespace {

constexpr const char* kCheckMark = "\u2713";
constexpr int kLabelInset = 10;

// Draws the progress labels off the transfer's path: the download's
// callback queues each label the throttle lets through and goes on
// receiving, and this thread draws them in order. Finish draws what is
// still queued before it returns, so that every label of an attempt is on
// the panel, in order, before its final label; the throttle keeps the
// queue short (about one label per 5 points or 500 ms). While it runs, the
// loop's thread is inside the download and draws nothing, so the screen
// still has one user at a time.
class LabelDrawer {
 public:
  explicit LabelDrawer(std::function<void(const std::string&)> draw)
      : draw_(std::move(draw)), thread_([this] { run(); }) {}
  ~LabelDrawer() { Finish(); }
  LabelDrawer(const LabelDrawer&) = delete;
  LabelDrawer& operator=(const LabelDrawer&) = delete;

  void Post(std::string label) {
    std::lock_guard lock(mu_);
    pending_.push_back(std::move(label));
    cv_.notify_one();
  }
  // Draws the labels still queued, then ends the thread.
  void Finish() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
      cv_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return !pending_.empty() || done_; });
      if (pending_.empty()) return;
      std::string label = std::move(pending_.front());
      pending_.pop_front();
      lock.unlock();
      draw_(label);
      lock.lock();
    }
  }

  std::function<void(const std::string&)> draw_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> pending_;  // guarded by mu_
  bool done_ = false;                // guarded by mu_
  std::thread thread_;               // last: starts once the rest is built
};

// Takes the taps while a download blocks the loop's thread, so that the
// user can call it off: the first tap made since `sinceUs` that `cancels`
// picks cancels the download's context and ends the watch. The other taps
// are dropped. Stop ends the watch and waits for its thread.
class CancelWatch {
 public:
  CancelWatch(ui::TapQueue* taps, int64_t sinceUs, std::function<bool(const ui::Tap&)> cancels,
              std::function<void()> cancel) {
    if (taps == nullptr) return;
    std::tie(ctx_, stop_) = WithCancel(Context::Background());
    thread_ = std::thread(
        [this, taps, sinceUs, cancels = std::move(cancels), cancel = std::move(cancel)] {
          while (auto tap = taps->Pop(ctx_)) {
            if (tap->TimeUs != 0 && tap->TimeUs < sinceUs) continue;  // aimed at the row before
            if (!cancels(*tap)) continue;
            taken_ = *tap;
            cancel();
            return;
          }
        });
  }
  ~CancelWatch() { Stop(); }
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;

  void Stop() {
    if (stop_) stop_();
    if (thread_.joinable()) thread_.join();
  }
  // The tap that cancelled; read after Stop.
  const std::optional<ui::Tap>& taken() const { return taken_; }

 private:
  ContextPtr ctx_;
  std::function<void()> stop_;
  std::optional<ui::Tap> taken_;  // written by the thread, read after the join
  std::thread thread_;            // last: starts once the rest is built
};
// A text box's height with room under the line for descenders (g, j, p):
// a box lower than the text size plus a quarter grows to that, downwards;
// the text keeps its place.
int WithDescenders(int px, int h) { return std::max(h, px + px / 4); }

ui::DialogRects layoutOf(const DialogEnv& env, const dialogState& dialog) {
  return ui::DialogLayout(env.painter->layout(), static_cast<int>(dialog.formats.size()),
                          !dialog.entry.Summary.empty());
}

}  // namespace

int progressPercent(int64_t done, int64_t total) {
  if (total <= 0) return -1;
  int64_t pct = done * 100 / total;
  return static_cast<int>(std::clamp<int64_t>(pct, 0, 100));
}

std::string formatProgress(const uiText& t, int64_t done, int64_t total) {
  if (total <= 0) return uiDownloadingReceived(t, formatMB(t, done));
  return uiDownloadingPercent(t, progressPercent(done, total), formatMB(t, done),
                              formatMB(t, total));
}

std::string idleDownloadLabel(const uiText& t, const std::string& format, int64_t length) {
  std::string label = uiDownloadLabel(t, format);
  if (length > 0) label += " (" + formatMB(t, length) + ")";
  return label;
}

std::pair<std::string, bool> dialogButtonLabel(const uiText& t, const linkState& state) {
  switch (state.status) {
    case statusPresent:
      return {std::string(t.OnKindlePrefix) + kCheckMark, false};
    case statusDownloading:
      return {formatProgress(t, state.done, state.total), false};
    case statusDownloaded:
      return {std::string(kCheckMark) + " " +
                  std::string(state.reindexFailed ? t.DownloadedReindexFailed : t.Downloaded),
              false};
    case statusFailed:
      return {std::string(t.DownloadFailed), false};
    case statusIdle:
      break;
  }
  return {idleDownloadLabel(t, state.format, state.link.Length), true};
}

bool shouldRedrawProgress(std::optional<Clock::time_point> lastAt, int lastPct, int64_t done,
                          int64_t total, Clock::time_point now) {
  if (!lastAt) return true;
  bool timeUp = now - *lastAt >= kProgressInterval;
  int pct = progressPercent(done, total);
  if (pct == -1) return timeUp;
  if (lastPct == -1) return true;
  return timeUp || std::abs(pct - lastPct) >= kProgressMinPoints;
}

std::string dialogCreditsLine(const catalog::Entry& entry) {
  if (!entry.Credits.empty() && entry.Credits != entry.Author) return entry.Credits;
  return entry.Author;
}

linkState resolveLinkState(device::Device& dev, const library::CatalogRef& catalog,
                           const catalog::Entry& entry, const catalog::Link& link) {
  linkState row;
  row.link = link;
  row.format = library::BookFormat(link);
  row.status = statusIdle;
  auto dest = library::resolveLink(dev, catalog, entry, link);
  if (!dest) {
    row.resolveErr = dest.error();
    row.status = statusFailed;
    return row;
  }
  row.dest = dest->path;
  if (dest->exists) row.status = statusPresent;
  return row;
}

void drawButtonLabel(DialogEnv& env, const ui::Rect& rect, const std::string& label,
                     bool inverted) {
  int x = rect.X + kLabelInset;
  int w = rect.W - 2 * kLabelInset;
  int offset = (rect.H - kDialogTextPx) / 2;
  int y = rect.Y + offset;
  int h = WithDescenders(kDialogTextPx, rect.H - offset);
  if (!inverted) {
    env.painter->drawText(x, y, kDialogTextPx, label, w, h);
    return;
  }
  if (auto drawn = env.painter->screen().InvertedText(x, y, kDialogTextPx, label, w, h); !drawn) {
    env.painter->log().Printf("render: text %q failed: %v", label, drawn.error());
  }
}

void redrawButtonRect(DialogEnv& env, const ui::Rect& rect, const std::string& label,
                      bool inverted) {
  if (auto cleared = env.painter->screen().ClearRect(rect.X, rect.Y, rect.W, rect.H); !cleared) {
    env.painter->log().Printf("render: clear button rect failed: %v", cleared.error());
  }
  drawButtonLabel(env, rect, label, inverted);
  refreshFast(env.painter->screen(), env.painter->log(), rect, "button");
}

void renderDialog(DialogEnv& env, const dialogState& dialog) {
  const catalog::Entry& entry = dialog.entry;
  ui::DialogRects rects = layoutOf(env, dialog);

  if (rects.Cover.W > 0 && rects.Cover.H > 0) {
    // A missing cover leaves the area empty; the dialog is useful without it.
    if (env.covers && env.level) {
      if (auto path = env.covers->coverFile(*env.level, entry)) {
        const ui::Rect& c = rects.Cover;
        env.painter->drawImage(*path, c.X, c.Y, c.W, c.H);
      }
    }
  }

  const ui::Rect& title = rects.Title;
  env.painter->drawText(title.X, title.Y + (title.H - kDialogTextPx) / 2, kDialogTextPx,
                        entry.Title, title.W, WithDescenders(kDialogTextPx, title.H));

  if (std::string credits = dialogCreditsLine(entry); !credits.empty()) {
    const ui::Rect& a = rects.Author;
    env.painter->drawText(a.X, a.Y + (a.H - kDialogSmallPx) / 2, kDialogSmallPx, credits, a.W,
                          WithDescenders(kDialogSmallPx, a.H));
  }

  if (!entry.Summary.empty()) {
    const ui::Rect& s = rects.Summary;
    env.painter->drawText(s.X, s.Y, kDialogSmallPx, entry.Summary, s.W, s.H);
  }

  if (dialog.formats.empty()) {
    const ui::Rect& m = rects.Message;
    env.painter->drawText(m.X, m.Y, kDialogTextPx, std::string(env.painter->text().EpubOnlyMessage),
                          m.W, m.H);
  }
  for (size_t i = 0; i < dialog.formats.size() && i < rects.Buttons.size(); ++i) {
    auto [label, inverted] = dialogButtonLabel(env.painter->text(), dialog.formats[i]);
    drawButtonLabel(env, rects.Buttons[i], label, inverted);
  }

  drawButtonLabel(env, rects.Close, std::string(env.painter->text().Close), false);
}

bool handleDialogTap(DialogEnv& env, dialogState& dialog, const ui::Tap& tap) {
  if (dialog.formats.empty()) return true;
  ui::DialogHitResult hit =
      ui::DialogHit(env.painter->layout(), static_cast<int>(dialog.formats.size()),
                    !dialog.entry.Summary.empty(), tap.X, tap.Y);
  if (!hit.Inside || hit.Close) return true;
  if (hit.Index < 0 || hit.Index >= static_cast<int>(dialog.formats.size())) return false;
  downloadStatus status = dialog.formats[hit.Index].status;
  if (status == statusIdle || status == statusFailed) return runDownload(env, dialog, hit.Index);
  return false;
}

bool runDownload(DialogEnv& env, dialogState& dialog, int i) {
  ui::DialogRects rects = layoutOf(env, dialog);
  const ui::Rect button = rects.Buttons[i];
  const catalog::Entry& entry = dialog.entry;
  linkState& row = dialog.formats[i];
  auto showLabel = [&] {
    auto [label, inverted] = dialogButtonLabel(env.painter->text(), row);
    redrawButtonRect(env, button, label, inverted);
  };

  // Close (or a tap outside the box) and a tap on this row call the
  // download off through its own context; the staged bytes stay.
  // Named apart: a lambda may not capture a structured binding in C++20.
  auto cancellable = WithCancel(env.ctx);
  ContextPtr getCtx = cancellable.first;
  auto cancelGet = cancellable.second;
  auto hitOf = [layout = env.painter->layout(), count = static_cast<int>(dialog.formats.size()),
                hasSummary = !entry.Summary.empty()](const ui::Tap& tap) {
    return ui::DialogHit(layout, count, hasSummary, tap.X, tap.Y);
  };
  auto closes = [hitOf](const ui::Tap& tap) {
    ui::DialogHitResult hit = hitOf(tap);
    return !hit.Inside || hit.Close;
  };
  std::optional<CancelWatch> watch;

  std::optional<Clock::time_point> lastAt;
  int lastPct = -1;
  std::optional<LabelDrawer> drawer;
  library::FetchHooks hooks;
  hooks.absent = [&] {
    row.status = statusDownloading;
    row.done = 0;
    row.total = 0;
    row.resolveErr.reset();
    redrawButtonRect(env, button, std::string(env.painter->text().StartingDownload), false);
    drawer.emplace(
        [&env, button](const std::string& label) { redrawButtonRect(env, button, label, false); });
    const int64_t startUs =
        std::chrono::duration_cast<std::chrono::microseconds>(env.now().time_since_epoch()).count();
    watch.emplace(
        env.taps, startUs,
        [hitOf, closes, i](const ui::Tap& tap) { return closes(tap) || hitOf(tap).Index == i; },
        cancelGet);
  };
  hooks.progress = [&](int64_t done, int64_t total) {
    row.done = done;
    row.total = total;
    Clock::time_point now = env.now();
    if (!shouldRedrawProgress(lastAt, lastPct, done, total, now)) return;
    lastAt = now;
    lastPct = progressPercent(done, total);
    drawer->Post(formatProgress(env.painter->text(), done, total));
  };
  // The sync's fetch: presence decided again now, the lock, the record.
  library::Fetched got =
      library::FetchBook(getCtx, *env.dev, *env.transfer, dialog.catalog, entry, row.link,
                         dialog.login, library::FetchMode::kDownload, hooks);
  if (watch) watch->Stop();
  cancelGet();
  if (drawer) drawer->Finish();
  if (!got.path.empty()) row.dest = got.path;
  const bool cancelled = watch && watch->taken();
  const bool closeAsked = cancelled && closes(*watch->taken());

  switch (got.kind) {
    case library::Fetched::Kind::kPresent:
    case library::Fetched::Kind::kWouldFetch:
      row.status = statusPresent;
      break;
    case library::Fetched::Kind::kBusy:
      // Another run (a sync started from the menu) is writing this book now.
      row.status = statusFailed;
      env.painter->log().Printf("download: %s (%s): being downloaded by another run", entry.Title,
                                row.format);
      break;
    case library::Fetched::Kind::kFailed:
      row.status = statusFailed;
      if (got.step == library::Fetched::Step::kResolve) {
        row.resolveErr = got.error;
        row.dest.clear();
      } else if (got.step == library::Fetched::Step::kMkdir) {
        env.painter->log().Printf("download: %s (%s): mkdir %s: %v", entry.Title, row.format,
                                  got.folder, *got.error);
      } else if (cancelled && !env.ctx->Done()) {
        env.painter->log().Printf("download: %s (%s): cancelled, staged bytes kept", entry.Title,
                                  row.format);
      } else {
        env.painter->log().Printf("download: %s (%s): %v", entry.Title, row.format, *got.error);
      }
      break;
    case library::Fetched::Kind::kStaged:  // only when asked for: the sync's way
      break;
    case library::Fetched::Kind::kDownloaded:
      row.status = statusDownloaded;
      if (got.record_error) {
        env.painter->log().Printf("download: %s: record: %v", entry.Title, *got.record_error);
      }
      if (auto indexed = env.dev->Reindex(); !indexed) {
        env.painter->log().Printf("download: %s: reindex failed: %v", entry.Title, indexed.error());
        row.reindexFailed = true;
      }
      break;
  }
  // A download that ended before the cancel took stands; the dialog still
  // closes when that was asked.
  if (!closeAsked) showLabel();
  return closeAsked;
}

}  // namespace opds::browser
