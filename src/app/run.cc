/*
 * Runs one session of the program: signals give a cancellable context, the configuration is
 * loaded, and a device is chosen (a Noop over a local folder when -local is set, otherwise the
 * Kindle with the configured probe). One catalog client and one transfer client are built over a
 * single shared Gate and a CA bundle that is read lazily. With -browse, everything goes to
 * browser::browse. Otherwise run checks the configuration and calls Sync, which starts the device,
 * walks each source through syncFeed under one limiter, writes a summary and asks for a re-index
 * when new books landed.
 */
#include "app/run.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "app/cabundle.h"
#include "app/limit.h"
#include "app/sync.h"
#include "base/logger.h"
#include "base/signals.h"
#include "base/version.h"
#include "browser/browse.h"
#include "catalog/client.h"
#include "config/config.h"
#include "device/kindle.h"
#include "device/noop.h"
#include "library/record.h"
#include "net/http.h"

namespace opds::app {
namespace {

using namespace std::chrono_literals;

// The folder holding the running executable, where the extension keeps its
// CA bundle; empty when it cannot be told.
std::string ExecutableDir() {
  char buf[4096];
  // readlink writes no terminator, so the returned length n alone bounds the path.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string path(buf, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  // An executable at the root gives "/" rather than an empty folder.
  return slash == 0 ? "/" : path.substr(0, slash);
}

Status Sync(const Flags& args, const ContextPtr& ctx, device::Device& dev,
            const config::Config& cfg, catalog::Client& catalog, http::Client& transfer) {
  dev.Logf("opds %s - %d feed(s)", version, cfg.Sources.size());
  // A failed Start still gets its Stop here, because the guard below is not yet in place.
  if (auto started = dev.Start(ctx); !started) {
    dev.Stop();
    return started;
  }
  // From here the device is restored on every way out.
  struct StopOnExit {
    device::Device& dev;
    ~StopOnExit() { dev.Stop(); }
  } stop_on_exit{dev};
  if (auto notice = library::recordNotice(dev)) dev.Logf("note: %s", *notice);

  limiter lim{args.limit, 0};
  Counts total;
  // A positive sync-pages is capped at 1<<20 (1048576) before narrowing to int, so 5000000000
  // becomes 1048576 instead of wrapping; zero or a negative value falls back to kMaxSyncPages.
  const int pages = cfg.SyncPages > 0 ? static_cast<int>(std::min<int64_t>(cfg.SyncPages, 1 << 20))
                                      : kMaxSyncPages;
  for (const auto& source : cfg.Sources) {
    // Once the limit is used up, the remaining sources are not even announced.
    if (lim.reached()) break;
    dev.Logf("== %s", source.Name);
    total += syncFeed(ctx, dev, catalog, transfer, source,
                      args.dry_run ? SyncMode::kDryRun : SyncMode::kDownload, lim, pages);
  }
  std::string summary = Sprintf("done: %d new, %d already present, %d failed", total.fresh,
                                total.present, total.failed);
  if (total.skipped > 0) summary += Sprintf(", %d skipped", total.skipped);
  if (lim.reached()) summary += Sprintf(" (stopped at -limit %d)", lim.limit);
  dev.WriteLine(summary);
  // A dry run counts would-be books as fresh but writes nothing, so only a real download asks for
  // a re-index.
  if (total.fresh > 0 && !args.dry_run) {
    if (auto reindexed = dev.Reindex(); !reindexed) {
      dev.Logf("note: re-index failed (%v); replug USB to refresh the library", reindexed.error());
    }
  }
  return Ok();
}

}  // namespace

Status run(const Flags& args) {
  SignalWatch signals(Context::Background());
  const ContextPtr& ctx = signals.context();

  config::Loaded loaded = config::Load(args.config);
  const config::Config& cfg = loaded.config;

  // Built after the configuration, which names the Kindle's probe address.
  std::unique_ptr<device::Device> dev;
  if (!args.local.empty()) {
    dev = std::make_unique<device::Noop>(args.local);
  } else {
    device::KindleOptions kindle_options;
    kindle_options.Probe = cfg.Probe;
    dev = std::make_unique<device::Kindle>(std::move(kindle_options));
  }

  // One politeness towards each server for both clients: a sync waits out
  // the pauses servers ask for and paces every request; the browser shows
  // a refusal at once and paces only its background work.
  http::GateOptions gate_options;
  gate_options.gap = std::chrono::milliseconds(cfg.RequestGapMs);
  if (!args.browse) {
    gate_options.pace_all = true;
    gate_options.on_refusal = http::OnRefusal::kWait;
    // A raw pointer is enough: dev is declared before the options and clients, so it outlives the
    // gate they hold.
    device::Device* say_to = dev.get();
    gate_options.say = [say_to](const std::string& line) { say_to->WriteLine(line); };
  }
  http::Options catalog_options;
  catalog_options.timeout = 30s;
  // Read at the first https request, once for both clients.
  catalog_options.ca_lazy =
      std::make_shared<http::LazyPem>([] { return CaBundle(ExecutableDir()); });
  catalog_options.gate = std::make_shared<http::Gate>(std::move(gate_options));
  // The copy shares the same gate and lazy CA bundle; only the timeout differs, 30 s for catalog
  // pages and 600 s for book transfers.
  http::Options transfer_options = catalog_options;
  transfer_options.timeout = 600s;
  catalog::Client catalog(catalog_options);
  http::Client transfer(transfer_options);

  if (args.browse) {
    browser::Options browse_options;
    browse_options.language = cfg.Lang;
    browse_options.maxFetchedPages = cfg.MaxPages;
    auto browsed =
        browser::browse(browse_options, ctx, *dev, catalog, transfer, cfg.Sources, loaded.error);
    if (!browsed) {
      // A browse error is appended to opds.log in the extension folder as well as returned.
      auto log = newLogger(std::string(device::kExtensionDir) + "/opds.log");
      log->Printf("error: browse: %v", browsed.error());
      log->Close();
      return browsed;
    }
    return Ok();
  }

  // The browser was handed loaded.error to show, but a sync will not run on a configuration that
  // failed to load.
  if (loaded.error) return Unexpected(*loaded.error);
  if (cfg.Sources.empty()) return Unexpected(Errorf("no feeds configured in %s", args.config));
  return Sync(args, ctx, *dev, cfg, catalog, transfer);
}

}  // namespace opds::app
