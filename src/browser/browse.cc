#include "browser/browse.h"

#include <utility>

#include "base/version.h"
#include "browser/browser.h"
#include "browser/strings.h"
#include "covers/covers.h"
#include "library/record.h"
#include "ui/find_fbink.h"
#include "ui/font.h"
#include "ui/geometry.h"
#include "ui/touch.h"

namespace opds::browser {

std::string coverCacheDir() { return std::string(kExtensionDir) + "/covers"; }

namespace {

// The event device found in the devices file, moved into `dir` (the
// program's is "/dev/input", where the kernel's names point anyway).
std::string inInputDir(const std::string& found, const std::string& dir) {
  const size_t slash = found.rfind('/');
  return dir + "/" + (slash == std::string::npos ? found : found.substr(slash + 1));
}

// Runs fn when it goes: the way-out steps, in reverse order of set-up.
template <typename F>
struct OnExit {
  F fn;
  ~OnExit() { fn(); }
};
template <typename F>
OnExit(F) -> OnExit<F>;

}  // namespace

Status browse(const Options& opts, const ContextPtr& ctx, device::Device& dev,
              catalog::Client& catalog, http::Client& transfer,
              const std::vector<config::Source>& sources,
              const std::optional<Error>& config_error) {
  // 1. The log, closed last on every way out.
  const std::shared_ptr<TimeSource> clk = opts.clk ? opts.clk : SystemClock();
  std::shared_ptr<logger> log = newLogger(opts.logPath, clk);
  OnExit closeLog{[&] { log->Close(); }};
  log->Printf("start: opds %s", version);
  auto fail = [&](const Error& err) -> Status {
    log->Printf("error: %v", err);
    return Unexpected(err);
  };

  // 2. Configuration problems only change what is shown.
  if (config_error) log->Printf("config: %v", *config_error);
  if (sources.empty()) log->Printf("config: no usable sources, showing the setup screen");

  // 3-6. Drawing tool, panel, font, screen.
  auto fbink = opts.findFbink ? opts.findFbink() : ui::findFbink();
  if (!fbink) return fail(fbink.error());
  log->Printf("fbink: %s", *fbink);
  const ui::Geometry g = ui::DetectGeometry(opts.modesPath, 4);
  const ui::Layout layout = ui::NewLayout(g.WidthPx, g.HeightPx);
  log->Printf("geometry: %dx%dpx, %d cols x %d rows", g.WidthPx, g.HeightPx, g.Cols, g.Rows);
  auto font = ui::ResolveFont(opts.fontCandidates.empty() ? ui::DefaultFontCandidates()
                                                          : opts.fontCandidates);
  if (!font) return fail(font.error());
  log->Printf("font: %s", *font);
  auto screen = ui::NewScreen(*fbink, ui::Font{*font}, g.WidthPx, g.HeightPx, opts.run);

  if (auto notice = library::recordNotice(dev)) log->Printf("start: %s", *notice);

  // 7. The device, stopped on every later way out (at once when Start fails).
  if (auto started = dev.Start(ctx); !started) {
    log->Printf("error: %v", started.error());
    dev.Stop();
    return started;
  }
  OnExit stopDevice{[&] { dev.Stop(); }};
  log->Printf("power lock acquired");

  // 8. The first clear is the only drawing failure that ends the start.
  if (auto cleared = screen->ClearAll(); !cleared) return fail(cleared.error());
  log->Printf("screen cleared");

  // 9-11. The touchscreen and its reader, which the way out stops before
  // the device (closing the event device ends the reading).
  auto found = ui::FindTouchDevice(opts.inputDevicesPath);
  if (!found) return fail(found.error());
  const std::string touchPath = inInputDir(*found, opts.inputDir);
  log->Printf("touch device: %s", touchPath);
  auto touch = ui::TouchDevice::Open(touchPath);
  if (!touch) return fail(touch.error());
  log->Printf("touch device opened");
  std::shared_ptr<ui::TapQueue> taps =
      opts.taps ? opts.taps : std::make_shared<ui::TapQueue>(ui::TapQueue::kCapacity, clk);
  ui::TouchReader reader(
      ctx, std::move(*touch), *taps, opts.eventLayout,
      ui::TapClock{[clk] { return clk->WallNowUs(); }, [clk] { return clk->MonoNowUs(); }});

  // 12. The cover cache, tidied once per run.
  log->Printf("cover cache dir: %s", opts.coverDir);
  covers::Tidy(opts.coverDir);

  // 13-14. The parts, each built with what it uses; the browser's
  // destruction cancels the background page fetch, then the cover batch,
  // and waits (bounded) for their tasks, which the jobs run.
  Jobs work;
  InputSource input(ctx, clk, taps, opts.noteSeen);
  Painter painter(*screen, layout, *log, languageText(opts.language));
  CoverLoader covers(ctx, transfer, opts.coverDir, log, painter, work, taps);
  Navigator nav(ctx, catalog, painter, input, work, sources, MaxFetchedPages(opts.maxFetchedPages),
                opts.levelBudgetBytes);
  ListView list(painter, covers, dev, nav, config_error);
  browser b({ctx,
             dev,
             transfer,
             work,
             input,
             painter,
             covers,
             nav,
             list,
             {opts.fbDevice, opts.fbVirtualSizePath, opts.fbModesPath, opts.screenshotDir}});

  // 15. The lone source's catalog, opened at once.
  b.openInitialFrame(sources);
  // 16. The loop.
  log->Printf("entering loop");
  Status result = b.loop();
  if (!result) log->Printf("error: %v", result.error());
  return result;
}

}  // namespace opds::browser
