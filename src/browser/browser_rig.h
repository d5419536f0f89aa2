#pragma once

// Test helpers for the browser: a manual clock, a recording fbink runner, a
// loopback catalog and a rig that runs the real browse on them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "browser/browse.h"
#include "browser/browser.h"
#include "catalog/client.h"
#include "device/noop.h"
#include "testsupport/http_server.h"
#include "testsupport/manual_clock.h"
#include "testsupport/temp_dir.h"
#include "ui/touch.h"

namespace opds::browser::testing {

// The longest a test waits for the browser to do something.
inline constexpr std::chrono::seconds kRigWait{60};

using Args = std::vector<std::string>;

using opds::testing::ManualClock;

// Records every fbink command line (the arguments after the tool's path);
// fails those that `fail` picks.
class Recorder {
 public:
  // A runner that records here; the recorder must outlive it.
  std::shared_ptr<ProcessRunner> Runner() { return std::make_shared<Forward>(this); }
  Status Record(const Args& args) {
    std::lock_guard lock(mu_);
    runs_.push_back(args);
    cv_.notify_all();
    if (fail_ && fail_(args)) return Unexpected(Error("exit status 1"));
    return Ok();
  }
  void FailWhen(std::function<bool(const Args&)> f) {
    std::lock_guard lock(mu_);
    fail_ = std::move(f);
  }
  void Reset() {
    std::lock_guard lock(mu_);
    runs_.clear();
  }
  std::vector<Args> Runs() {
    std::lock_guard lock(mu_);
    return runs_;
  }
  // Blocks until pred holds for the commands so far.
  void WaitFor(const std::function<bool(const std::vector<Args>&)>& pred) {
    std::unique_lock lock(mu_);
    // Bounded, so that a browser that ended early fails the test instead of
    // hanging it.
    if (!cv_.wait_for(lock, kRigWait, [&] { return pred(runs_); })) {
      ADD_FAILURE() << "the awaited drawing commands never came";
    }
  }
  // Blocks until n full refreshes have been run.
  void WaitRefreshes(size_t n) {
    WaitFor([n](const std::vector<Args>& runs) { return Count(runs, Args{"-s"}) >= n; });
  }
  static size_t Count(const std::vector<Args>& runs, const Args& want) {
    return static_cast<size_t>(std::count(runs.begin(), runs.end(), want));
  }
  // The commands of the n-th picture (from 0): from the clear before the
  // n-th full refresh to that refresh.
  std::vector<Args> Picture(size_t n) {
    auto runs = Runs();
    size_t seen = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
      if (runs[i] != Args{"-s"} || seen++ != n) continue;
      size_t j = i;
      while (j > 0 && runs[j] != Args{"-c", "-b"}) --j;
      return {runs.begin() + static_cast<long>(j), runs.begin() + static_cast<long>(i) + 1};
    }
    return {};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  struct Forward : ProcessRunner {
    explicit Forward(Recorder* to) : r(to) {}
    Status Run(const Args& argv, std::string*) override {
      return r->Record(Args(argv.begin() + 1, argv.end()));
    }
    Recorder* r;
  };

  std::vector<Args> runs_;                 // guarded by mu_
  std::function<bool(const Args&)> fail_;  // guarded by mu_
};

// A device that counts its starts and stops and can fail to start.
class FakeDevice : public device::Noop {
 public:
  explicit FakeDevice(std::string base) : Noop(std::move(base)) {}
  Status Start(const ContextPtr&) override {
    ++starts;
    if (failStart) return Unexpected(Error("wifi: no network"));
    return Ok();
  }
  void Stop() override {
    ++stops;
    if (onStop) onStop();
  }
  Status Reindex() override { return reindex ? reindex() : Ok(); }
  int starts = 0, stops = 0;
  bool failStart = false;
  std::function<void()> onStop;
  std::function<Status()> reindex;  // empty: succeeds
};

// A text command line as the browser draws it on the 1236 x 1648 panel.
// The font the rig's browser draws with.
inline std::string& rigFont() {
  static std::string font = "/f/Reg.ttf";
  return font;
}

inline Args Text(int x, int y, int px, const std::string& text, int maxW, int maxH) {
  std::string opts = "regular=" + rigFont() + ",px=" + std::to_string(px) +
                     ",left=" + std::to_string(x) + ",top=" + std::to_string(y);
  if (maxW > 0) opts += ",right=" + std::to_string(std::max(0, 1236 - x - maxW));
  if (maxH > 0) opts += ",bottom=" + std::to_string(std::max(0, 1648 - y - maxH));
  Args a = {"-t", opts, "-b"};
  if (!text.empty() && text[0] == '-') a.push_back("--");
  a.push_back(text);
  return a;
}

// A full-screen message as the browser draws it on that panel (at most 14
// lines): one text per line, from y 824, 50 pixels apart.
inline std::vector<Args> MessageLines(const std::string& text) {
  std::vector<Args> out;
  int y = 824;
  for (const std::string& line : WrapText(text, 40, 1216)) {
    out.push_back(Text(10, y, 40, line, 1216, 50));
    y += 50;
  }
  return out;
}

// Atom feed builders.
struct FeedEntry {
  std::string title;
  std::string id;
  std::string href;  // navigation or acquisition address
  bool book = false;
  std::string cover;  // thumbnail address; empty: none
  std::string author;
  std::string type = "application/x-mobipocket-ebook";
};

inline std::string Feed(const std::string& title, const std::vector<FeedEntry>& entries,
                        const std::string& next = "", int total = -1) {
  std::string x =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<feed xmlns=\"http://www.w3.org/2005/Atom\" "
      "xmlns:opensearch=\"http://a9.com/-/spec/opensearch/1.1/\"><title>" +
      title + "</title>";
  if (total >= 0)
    x += "<opensearch:totalResults>" + std::to_string(total) + "</opensearch:totalResults>";
  if (!next.empty()) x += "<link rel=\"next\" href=\"" + next + "\"/>";
  for (const auto& e : entries) {
    x += "<entry><title>" + e.title + "</title><id>" + e.id + "</id>";
    if (!e.author.empty()) x += "<author><name>" + e.author + "</name></author>";
    if (e.book) {
      x += "<link rel=\"http://opds-spec.org/acquisition\" href=\"" + e.href + "\" type=\"" +
           e.type + "\"/>";
    } else {
      x += "<link rel=\"subsection\" href=\"" + e.href +
           "\" type=\"application/atom+xml;profile=opds-catalog;kind=navigation\"/>";
    }
    if (!e.cover.empty()) {
      x += "<link rel=\"http://opds-spec.org/image/thumbnail\" href=\"" + e.cover +
           "\" type=\"image/png\"/>";
    }
    x += "</entry>";
  }
  return x + "</feed>";
}

inline FeedEntry NavEntry(std::string title, std::string id, std::string href) {
  FeedEntry e;
  e.title = std::move(title);
  e.id = std::move(id);
  e.href = std::move(href);
  return e;
}
inline FeedEntry BookEntry(std::string title, std::string id, std::string href, std::string cover) {
  FeedEntry e = NavEntry(std::move(title), std::move(id), std::move(href));
  e.book = true;
  e.cover = std::move(cover);
  return e;
}
// A bare reply with a status code.
inline opds::testing::HttpReply StatusReply(int code) {
  opds::testing::HttpReply r;
  r.status = code;
  return r;
}

// n navigation entries "Item k" (from `from`) leading to /nav/k.
inline std::vector<FeedEntry> NavEntries(int from, int n) {
  std::vector<FeedEntry> out;
  for (int k = from; k < from + n; ++k) {
    out.push_back(NavEntry("Item " + std::to_string(k), "urn:n:" + std::to_string(k),
                           "/nav/" + std::to_string(k)));
  }
  return out;
}

// A PNG header of w x h: what the cover fitting reads.
inline std::string PngHeader(uint32_t w, uint32_t h) {
  std::string s = "\x89PNG\r\n\x1a\n";
  s += std::string("\0\0\0\x0dIHDR", 8);
  for (uint32_t v : {w, h}) {
    for (int k = 3; k >= 0; --k) s += static_cast<char>((v >> (8 * k)) & 0xff);
  }
  s += std::string("\x08\x00\x00\x00\x00", 5);
  s += std::string("\0\0\0\0", 4);  // CRC, not checked
  return s;
}

// A loopback catalog whose routes tests set and change while it serves.
class CatalogServer {
  // Declared before the server, so that they outlive its connection
  // threads, which a late request may still run when the test ends.
  std::mutex mu_;
  std::map<std::string, std::function<opds::testing::HttpReply(const opds::testing::HttpRequest&)>>
      routes_;  // guarded by mu_

 public:
  CatalogServer() : server([this](const opds::testing::HttpRequest& r) { return serve(r); }) {}

  void Route(const std::string& path,
             std::function<opds::testing::HttpReply(const opds::testing::HttpRequest&)> fn) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(fn);
  }
  void Xml(const std::string& path, std::string body) {
    Route(path, [body](const opds::testing::HttpRequest&) {
      opds::testing::HttpReply r;
      r.headers = {{"Content-Type", "application/atom+xml"}};
      r.body = body;
      return r;
    });
  }
  std::string URL(const std::string& path) const { return server.URL(path); }
  // The targets requested so far whose path starts with prefix.
  std::vector<std::string> Targets(const std::string& prefix = "/") const {
    std::vector<std::string> out;
    for (const auto& r : server.Requests()) {
      if (r.Path().starts_with(prefix)) out.push_back(r.target);
    }
    return out;
  }

  opds::testing::HttpServer server;

 private:
  opds::testing::HttpReply serve(const opds::testing::HttpRequest& r) {
    std::function<opds::testing::HttpReply(const opds::testing::HttpRequest&)> fn;
    {
      std::lock_guard lock(mu_);
      auto it = routes_.find(r.Path());
      if (it != routes_.end()) fn = it->second;
    }
    if (!fn) return StatusReply(404);
    return fn(r);
  }
};

// The real browse on a temporary folder, the recorder, the manual clock and
// a loopback catalog, run on a thread of its own.
class Rig {
 public:
  // `net`: the settings of both HTTP clients (certificates, connect_to).
  explicit Rig(const http::Options& net = {})
      : catalogClient(withGate(net)), transfer(withGate(net)) {
    std::filesystem::create_directories(dir + "/input");
    std::ofstream(dir + "/modes") << "U:1236x1648p-0\n";
    // The ABS bitmap in words of the kernel's long, as the devices file
    // prints it on this machine (32 bits on the e-reader, 64 on x86-64).
    std::ostringstream abs;
    abs << std::hex;
    for (int word = ui::kAbsMtPositionX / ui::kBitmapWordBits; word >= 0; --word) {
      const bool here = word == ui::kAbsMtPositionX / ui::kBitmapWordBits;
      abs << (here ? uint64_t{1} << (ui::kAbsMtPositionX % ui::kBitmapWordBits) : uint64_t{0})
          << (word > 0 ? " " : "");
    }
    std::ofstream(dir + "/devices")
        << "I: Bus=0000\nN: Name=\"touch\"\nH: Handlers=event3\nB: ABS=" << abs.str() << "\n\n";
    std::ofstream(dir + "/Reg.ttf") << "font";
    touchPath = dir + "/input/event3";
    mkfifo(touchPath.c_str(), 0600);
    // Held open for writing so that the browser's open does not block and
    // its reads wait instead of ending.
    touchWriter = open(touchPath.c_str(), O_RDWR | O_CLOEXEC);

    opts.logPath = dir + "/opds.log";
    opts.modesPath = dir + "/modes";
    opts.inputDevicesPath = dir + "/devices";
    opts.inputDir = dir + "/input";
    opts.coverDir = dir + "/covers";
    opts.screenshotDir = dir;
    opts.fontCandidates = {dir + "/missing.ttf", dir + "/Reg.ttf"};
    rigFont() = dir + "/Reg.ttf";
    opts.findFbink = [] { return Result<std::string>("/opt/fbink"); };
    opts.run = rec.Runner();
    opts.clk = clk;
    opts.taps = taps;
    opts.noteSeen = [this](const ui::Note& n) {
      std::lock_guard lock(notesMu_);
      notes_.push_back(n.kind);
      notesCv_.notify_all();
    };
    std::tie(ctx, cancel) = WithCancel(Context::Background());
  }
  ~Rig() {
    if (running.valid()) {
      cancel();
      running.wait();
    }
    if (touchWriter >= 0) close(touchWriter);
    cancel();
  }

  void Start(std::vector<config::Source> sources, std::optional<Error> configErr = std::nullopt) {
    sources_ = std::move(sources);
    configErr_ = std::move(configErr);
    running = std::async(std::launch::async, [this] {
      return browse(opts, ctx, dev, catalogClient, transfer, sources_, configErr_);
    });
  }
  Status Wait() { return running.get(); }

  static std::shared_ptr<http::Gate> NewGate(std::shared_ptr<TimeSource> clock) {
    http::GateOptions o;
    o.clk = std::move(clock);
    return std::make_shared<http::Gate>(o);
  }
  // net with the rig's gate unless it brings its own (gate is built first).
  http::Options withGate(http::Options net) const {
    if (!net.gate) net.gate = gate;
    return net;
  }
  static http::Options Gated(std::shared_ptr<http::Gate> g) {
    http::Options o;
    o.gate = std::move(g);
    return o;
  }

  void TapAt(int x, int y) { ASSERT_TRUE(taps->Push(ctx, ui::Tap{x, y, clk->MonoNowUs()})); }
  // A finger down and lifted at (x, y) as the touchscreen reports it: event
  // records stamped wallUs on the wall clock, written to the event device,
  // which the browser's own reader decodes.
  void TouchAt(int x, int y, int64_t wallUs) {
    std::string bytes;
    auto record = [&](uint16_t type, uint16_t code, int32_t value) {
      input_event ev{};
      ev.input_event_sec = static_cast<decltype(ev.input_event_sec)>(wallUs / 1000000);
      ev.input_event_usec = static_cast<decltype(ev.input_event_usec)>(wallUs % 1000000);
      ev.type = type;
      ev.code = code;
      ev.value = value;
      bytes.append(reinterpret_cast<const char*>(&ev), sizeof ev);
    };
    record(ui::kEvAbs, ui::kAbsMtTrackingId, ++trackingId_);
    record(ui::kEvAbs, ui::kAbsMtPositionX, x);
    record(ui::kEvAbs, ui::kAbsMtPositionY, y);
    record(0, 0, 0);
    record(ui::kEvAbs, ui::kAbsMtTrackingId, -1);
    record(0, 0, 0);
    ASSERT_EQ(write(touchWriter, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Taps, then waits for the redraw that follows (the n-th full refresh).
  void TapAndWait(int x, int y, size_t refreshes) {
    TapAt(x, y);
    rec.WaitRefreshes(refreshes);
  }

  // The log's lines without their time stamps.
  std::vector<std::string> LogLines() const {
    std::ifstream in(opts.logPath);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
      out.push_back(line.size() > 20 ? line.substr(20) : line);
    return out;
  }

  // Blocks until the loop has seen n notes of `kind`.
  void WaitNotes(int kind, size_t n) {
    std::unique_lock lock(notesMu_);
    notesCv_.wait_for(lock, kRigWait, [&] {
      return static_cast<size_t>(std::count(notes_.begin(), notes_.end(), kind)) >= n;
    });
  }

  // The first field, so that it goes last, with everything the browser wrote.
  const ::opds::testing::TempDir folder{"browser_test"};
  std::string dir = folder.path(), touchPath;
  int touchWriter = -1;
  Recorder rec;
  std::shared_ptr<ManualClock> clk = std::make_shared<ManualClock>();
  std::shared_ptr<ui::TapQueue> taps = std::make_shared<ui::TapQueue>();
  Options opts;
  ContextPtr ctx;
  std::function<void()> cancel;
  FakeDevice dev{"/nonexistent"};  // books: see SetBooks
  CatalogServer server;
  // The clients' politeness gate, on a clock that moves only when told.
  std::shared_ptr<ManualClock> gateClock =
      std::make_shared<ManualClock>(ManualClock::WaitMode::kSkipped);
  std::shared_ptr<http::Gate> gate = NewGate(gateClock);
  catalog::Client catalogClient{Gated(gate)};
  http::Client transfer{Gated(gate)};
  std::future<Status> running;

 private:
  int32_t trackingId_ = 0;
  std::mutex notesMu_;
  std::condition_variable notesCv_;
  std::vector<int> notes_;  // guarded by notesMu_
  std::vector<config::Source> sources_;
  std::optional<Error> configErr_;
};

}  // namespace opds::browser::testing
