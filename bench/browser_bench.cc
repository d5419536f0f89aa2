// The browser's tap-to-draw latency against the cost of one drawing
// command on the device (starting and reaping one process), and its peak
// memory after a long walk through a catalog. Drives the real loop with a
// recording screen, a manual clock and a loopback catalog. Not a test.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
  ui::CommandRunner Runner() {
    return [this](const std::string&, const Args& args) -> Status {
      std::lock_guard lock(mu);
      if (armed) {
        first = Steady::now();
        armed = false;
      }
      if (args == Args{"-s"}) ++refreshes;
      cv.notify_all();
      return Ok();
    };
  }
  void WaitRefreshes(size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return refreshes >= n; });
  }
};

int run() {
  rig r;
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

int main() { return opds::browser::testing::run(); }
