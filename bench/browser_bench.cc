// The browser's tap-to-draw latency against the cost of one drawing
// command on the device (starting and reaping one process), and its peak
// memory after a long walk through a catalog, driving the real loop with a
// recording screen, a manual clock and a loopback catalog; and the cost of
// the download progress label. Not a test.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "base/process.h"
#include "browser/browse.h"
#include "browser/browser.h"
#include "browser/browser_rig.h"
#include "browser/format_dialog.h"
#include "device/noop.h"
#include "download/download.h"
#include "testsupport/recording_runner.h"
#include "testsupport/temp_dir.h"

namespace opds::browser::testing {
namespace {

using Steady = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

long peakRssKb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A runner that notes when the first command after `mark` runs.
struct TimingRunner {
  std::mutex mu;
  std::condition_variable cv;
  bool armed = false;
  Steady::time_point first;
  size_t refreshes = 0;
  std::shared_ptr<ProcessRunner> Runner() {
    return opds::testing::ArgsRunner([this](const Args& args) -> Status {
      std::lock_guard lock(mu);
      if (armed) {
        first = Steady::now();
        armed = false;
      }
      if (args == Args{"-s"}) ++refreshes;
      cv.notify_all();
      return Ok();
    });
  }
  void WaitRefreshes(size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return refreshes >= n; });
  }
};

// The progress label's cost: a download through the format dialog (the
// label redrawn on its button, each drawing command a process start as
// fbink is on the device) against the same download with no label,
// alternating, in one run. rate > 0 paces the server at that many bytes a
// second, as a slow link would.
int progressLabelCost(const char* name, int64_t size, int64_t rate, int rounds) {
  const opds::testing::TempDir folder("browser_bench_dl");
  const std::string dir = folder.path();
  opds::testing::FileRoutes files;
  files.Set("/big.mobi", {std::string(static_cast<size_t>(size), 'b'),
                          "application/x-mobipocket-ebook", "", ""});
  opds::testing::HttpServer server([&](const opds::testing::HttpRequest& req) {
    opds::testing::HttpReply reply = files.Serve(req);
    reply.bytes_per_second = rate;
    return reply;
  });
  http::Options options;
  options.timeout = std::chrono::milliseconds(600000);
  http::Client client{options};
  device::Noop dev(dir);
  ui::Screen screen("/bin/true", ui::Font{"/f/Reg.ttf"}, 1236, 1648);
  std::atomic<size_t> commands{0};
  screen.set_runner(opds::testing::ArgsRunner([&](const Args&) -> Status {
    ++commands;
    return RunProcess({"/bin/true"});
  }));
  logger log(-1);
  DialogEnv env;
  env.ctx = Context::Background();
  Painter painter(screen, ui::NewLayout(1236, 1648), log, kEnglishText);
  env.painter = &painter;
  env.dev = &dev;
  env.transfer = &client;
  env.now = [] { return Clock::now(); };
  catalog::Link link{"http://opds-spec.org/acquisition", server.URL("/big.mobi"),
                     "application/x-mobipocket-ebook", size};
  catalog::Entry entry;
  entry.Title = "Big";
  entry.Author = "Bench";
  entry.ID = "urn:big";
  entry.Links = {link};

  std::vector<double> with, without;
  size_t mostLabels = 0;
  double longest = 0;
  for (int i = 0; i < rounds; ++i) {
    std::filesystem::remove_all(dir + "/documents");
    std::filesystem::remove_all(dir + "/.opds");
    std::filesystem::create_directories(dir + "/documents");
    auto t0 = Steady::now();
    if (!download::Get(env.ctx, client, link.Href, dir + "/documents/plain.mobi")) return 1;
    without.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());

    dialogState d;
    d.entry = entry;
    d.formats.push_back(resolveLinkState(dev, d.catalog, entry, link));
    commands = 0;
    t0 = Steady::now();
    runDownload(env, d, 0);
    const double took = std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
    if (d.formats[0].status != statusDownloaded) return 1;
    with.push_back(took);
    // Clear, label, refresh per drawing; the first and last are the start and
    // end labels, the rest progress.
    mostLabels = std::max(mostLabels, commands.load() / 3);
    longest = std::max(longest, took);
  }
  // The throttle allows the first report, one per 5 points (20) and one per
  // 500 ms, plus the start and end labels.
  const size_t allowed = 2 + 1 + 20 + static_cast<size_t>(longest / 500);
  std::printf(
      "%s, %.0f MB download, no label: %.0f ms; with the progress label: %.0f ms (%.3f x, goal "
      "<= 1.05 x)\n",
      name, static_cast<double>(size) / (1 << 20), median(without), median(with),
      median(with) / median(without));
  std::printf("  button redraws per download: at most %zu (throttle allows %zu)\n", mostLabels,
              allowed);
  return 0;
}

// Peak memory while walking an endless feed whose every page holds one book
// with a 7 MB summary (a hostile catalog): run in a process of its own, so
// that its peak is its own.
int endlessSummaries() {
  Rig r;
  TimingRunner timing;
  r.opts.run = timing.Runner();
  constexpr int kFooterY = 1590, kNextX = 850, kCloseX = 1160, kCloseY = 50;
  constexpr int kPages = 60;
  const std::string summary = [] {
    std::string s;
    while (s.size() < (7u << 20)) s += "This summary goes on and on, as hostile ones do. ";
    return s;
  }();
  r.server.Route("/endless", [&](const opds::testing::HttpRequest& req) {
    const int page = std::stoi(req.target.substr(req.target.find("page=") + 5));
    opds::testing::HttpReply reply;
    reply.body =
        "<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>Endless</title>"
        "<link rel=\"next\" href=\"/endless?page=" +
        std::to_string(page + 1) + "\"/><entry><title>Book " + std::to_string(page) +
        "</title><id>urn:e:" + std::to_string(page) + "</id><summary>" + summary +
        "</summary><link rel=\"http://opds-spec.org/acquisition\" href=\"/b.mobi\" "
        "type=\"application/x-mobipocket-ebook\"/></entry></feed>";
    return reply;
  });
  r.Start({{"Endless", r.server.URL("/endless?page=1"), "", ""}});
  size_t pictures = 1;
  timing.WaitRefreshes(pictures);
  long after20 = 0;
  for (int p = 1; p < kPages; ++p) {
    r.TapAt(kNextX, kFooterY);
    timing.WaitRefreshes(++pictures);
    if (p == 20) after20 = peakRssKb();
  }
  const long rss = peakRssKb();
  r.TapAt(kCloseX, kCloseY);
  if (!r.Wait()) return 1;
  std::printf(
      "peak RSS walking %d pages of one book with a 7 MB summary: %.1f MB (after 21 pages: "
      "%.1f MB)\n",
      kPages, static_cast<double>(rss) / 1024, static_cast<double>(after20) / 1024);
  std::fflush(stdout);
  return 0;
}

int run() {
  Rig r;
  TimingRunner timing;
  r.opts.run = timing.Runner();
  constexpr int kFooterY = 1590, kBackX = 100, kNextX = 850, kCloseX = 1160, kCloseY = 50;
  constexpr int kPerPage = 50, kPages = 400;
  r.server.Xml("/small", Feed("Small", NavEntries(1, 20), "/small2"));
  r.server.Xml("/small2", Feed("Small", NavEntries(21, 14)));
  r.server.Route("/big", [&](const opds::testing::HttpRequest& req) {
    int page = 1;
    if (auto q = req.target.find("page="); q != std::string::npos) {
      page = std::stoi(req.target.substr(q + 5));
    }
    opds::testing::HttpReply reply;
    std::string next = page < kPages ? "/big?page=" + std::to_string(page + 1) : "";
    reply.body = Feed("Big", NavEntries((page - 1) * kPerPage + 1, kPerPage), next);
    return reply;
  });
  r.Start({{"Small", r.server.URL("/small"), "", ""}, {"Big", r.server.URL("/big"), "", ""}});
  size_t pictures = 1;
  timing.WaitRefreshes(pictures);

  auto tapTimed = [&](int x, int y) {
    Steady::time_point t0;
    {
      std::lock_guard lock(timing.mu);
      timing.armed = true;
      t0 = Steady::now();
    }
    r.TapAt(x, y);
    timing.WaitRefreshes(++pictures);
    std::lock_guard lock(timing.mu);
    return std::chrono::duration<double, std::micro>(timing.first - t0).count();
  };

  constexpr int kRounds = 40;
  std::vector<double> next, back, spawn;
  for (int i = 0; i < kRounds; ++i) {
    tapTimed(600, 170);  // open Small: its next page is fetched in the background
    r.WaitNotes(kPageFetchedNote, static_cast<size_t>(i + 1));
    tapTimed(kNextX, kFooterY);                  // onto the second loaded page
    next.push_back(tapTimed(kNextX, kFooterY));  // onto the page fetched in the background
    back.push_back(tapTimed(kBackX, kFooterY));  // back to the catalog list in memory
  }
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = Steady::now();
    if (!RunProcess({"/bin/true"})) return 1;
    spawn.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
  }

  // The long walk: 400 feed pages of 50 entries, 14 rows a page.
  tapTimed(600, 272);
  const int listPages = (kPages * kPerPage - 1) / 14 + 1;
  for (int p = 1; p < listPages; ++p) tapTimed(kNextX, kFooterY);
  const long rss = peakRssKb();
  r.TapAt(kCloseX, kCloseY);
  if (!r.Wait()) return 1;

  const double floor = median(spawn);
  std::printf("spawn and reap /bin/true (one drawing command's floor): %.0f us\n", floor);
  std::printf(
      "tap to first drawing command, Next onto a background-fetched page: %.0f us (%.4f x floor)\n",
      median(next), median(next) / floor);
  std::printf("tap to first drawing command, Back onto a level in memory: %.0f us (%.4f x floor)\n",
              median(back), median(back) / floor);
  std::printf(
      "peak RSS after %d feed pages of %d entries (%d list pages): %.1f MB (goal < 40 MB)\n",
      kPages, kPerPage, listPages, static_cast<double>(rss) / 1024);
  return 0;
}

}  // namespace
}  // namespace opds::browser::testing

int main() {
  // First, before any thread exists, the hostile walk in a child process.
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) _exit(opds::browser::testing::endlessSummaries());
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return 1;
  }
  using opds::browser::testing::progressLabelCost;
  if (int failed = opds::browser::testing::run(); failed != 0) return failed;
  // The e-reader's wifi moves about 2 MB a second; the goal is judged there.
  if (int failed = progressLabelCost("link paced at 2 MB/s", 8 << 20, 2 << 20, 3); failed != 0)
    return failed;
  return progressLabelCost("loopback", 50 << 20, 0, 5);
}
