// opds-sim-driver: runs one scripted session on the simulated e-reader.
//
//   opds-sim-driver --root DIR --out DIR --fbink PATH SCENARIO
//
// DIR is the simulated device's root folder as seen from here; the programs
// a scenario starts run inside it (chroot), so that their fixed paths lead
// to the simulated files. Taps are written to the touchscreen's event pipe
// (/dev/input/event1) as multi-touch event records stamped with the current
// CLOCK_REALTIME time (moved by any `clock step`). Every wait is on an event (inotify on the logs
// and folders, a pidfd for processes) and has a time-out, so that a broken scenario fails instead
// of hanging. The step language is described in sim/README.md. Exit status: 0 passed, 1 failed, 77
// skipped (a `require` was not met).
#include <fcntl.h>
#include <glob.h>
#include <linux/input.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDefaultTimeout = 30;
// A tap that made the program draw nothing at all within this time was
// discarded (it raced the end of a redraw): it is sent again, as a person
// would tap again.
constexpr auto kResendAfter = std::chrono::seconds(4);
constexpr int kMaxResends = 2;

struct Failure {
  std::string message;
};
struct Skip {
  std::string message;
};

[[noreturn]] void fail(const std::string& m) { throw Failure{m}; }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// Words of a step: blanks separate, single or double quotes group.
std::vector<std::string> tokenize(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  bool in = false;
  char quote = 0;
  for (char c : line) {
    if (quote) {
      if (c == quote)
        quote = 0;
      else
        cur += c;
    } else if (c == '"' || c == '\'') {
      quote = c;
      in = true;
    } else if (c == ' ' || c == '\t') {
      if (in) out.push_back(cur), cur.clear(), in = false;
    } else {
      cur += c;
      in = true;
    }
  }
  if (quote) fail("unclosed quote");
  if (in) out.push_back(cur);
  return out;
}

int toInt(const std::string& s) {
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || *end) fail("not a number: '" + s + "'");
  return static_cast<int>(v);
}

int pidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

struct Process {
  std::string name;
  pid_t pid = -1;
  int pidfd = -1;
  bool done = false;
  bool claimed = false;  // its end was expected by an exit step
  int status = 0;        // exit status, or 128 + signal
  std::string out;
};

class Driver {
 public:
  Driver(std::string root, std::string out, std::string fbink)
      : root_(std::move(root)), out_(std::move(out)), fbink_(std::move(fbink)) {
    inotify_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (inotify_ < 0) fail(std::string("inotify: ") + std::strerror(errno));
    std::string fifo = dev("/dev/input/event1");
    touch_ = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (touch_ < 0) fail("open " + fifo + ": " + std::strerror(errno));
    setLayout("native");
  }

  ~Driver() { stopAll(); }

  void step(const std::vector<std::string>& w) {
    const std::string& op = w[0];
    auto arg = [&](size_t i) -> const std::string& {
      if (i >= w.size()) fail(op + ": missing argument");
      return w[i];
    };
    auto timeoutAt = [&](size_t i) { return i < w.size() ? toInt(w[i]) : kDefaultTimeout; };
    if (op == "require") {
      // require PATH [TEXT]: the file is there (and holds TEXT).
      if (!exists(dev(arg(1)))) throw Skip{w[1] + " is not there"};
      if (w.size() > 2 && readFile(dev(w[1])).find(w[2]) == std::string::npos) {
        throw Skip{w[1] + " has no \"" + w[2] + "\""};
      }
    } else if (op == "layout") {
      setLayout(arg(1));
    } else if (op == "start") {
      if (w.size() < 3) fail("start NAME COMMAND...");
      start(w[1], std::vector<std::string>(w.begin() + 2, w.end()));
    } else if (op == "menu") {
      menu(arg(1), arg(2));
    } else if (op == "tap") {
      tap(toInt(arg(1)), toInt(arg(2)), false);
    } else if (op == "wait" && arg(1) == "refresh") {
      waitRefresh(timeoutAt(2));
    } else if (op == "wait" && arg(1) == "fbink") {
      waitFbink(arg(2), timeoutAt(3));
    } else if (op == "shot") {
      shot(arg(1));
    } else if (op == "exit") {
      waitExit(arg(1), toInt(arg(2)), timeoutAt(3));
    } else if (op == "clock" && arg(1) == "step") {
      // The wall clock of the touchscreen's stamps steps by SECS (a time
      // sync): later taps are stamped that far off CLOCK_REALTIME.
      stampOffsetSec_ += toInt(arg(2));
    } else if (op == "close" && arg(1) == "touch") {
      if (touch_ >= 0) close(touch_);
      touch_ = -1;
    } else if (op == "expect") {
      expect(w);
    } else {
      fail("unknown step '" + op + "'");
    }
  }

  // Ends what is still running: TERM to each process group, KILL after 5 s.
  void stopAll() {
    for (auto& p : procs_) {
      if (!p.done) kill(-p.pid, SIGTERM);
    }
    auto deadline = Clock::now() + std::chrono::seconds(5);
    for (auto& p : procs_) {
      if (p.done) continue;
      if (!waitProc(p, deadline)) {
        kill(-p.pid, SIGKILL);
        waitProc(p, Clock::now() + std::chrono::seconds(5));
      }
    }
  }

  // The tail of the logs, for a failure report.
  std::string context() const {
    std::string s;
    auto tail = [&](const std::string& title, const std::string& path) {
      std::string text = readFile(path);
      if (text.empty()) return;
      size_t from = text.size() > 1500 ? text.find('\n', text.size() - 1500) + 1 : 0;
      s += "--- " + title + " (" + path + "), last lines:\n" + text.substr(from);
    };
    tail("program log", dev(kAppLog));
    tail("fbink log", dev(kFbinkLog));
    for (const auto& p : procs_) tail("output of " + p.name, p.out);
    return s;
  }

 private:
  static constexpr const char* kAppLog = "/mnt/us/extensions/opds/opds.log";
  static constexpr const char* kFbinkLog = "/sim/fbink.log";
  static constexpr const char* kDevices = "/sim/input-devices";

  std::string dev(const std::string& path) const { return root_ + path; }

  void setLayout(const std::string& name) {
    // The devices file prints the ABS bitmap in words of the kernel's long:
    // 64 bits for the native build, 32 for the e-reader's ARM build.
    std::string abs;
    if (name == "native") {
      arm32_ = false;
      abs = sizeof(long) == 8 ? "261800000000003" : "2618000 3";
    } else if (name == "arm32") {
      arm32_ = true;
      abs = "2618000 3";
    } else {
      fail("layout native|arm32");
    }
    std::string text =
        "I: Bus=0000 Vendor=0000 Product=0000 Version=0000\n"
        "N: Name=\"gpio-keys\"\n"
        "H: Handlers=kbd event0\n"
        "B: EV=3\n"
        "\n"
        "I: Bus=0018 Vendor=0000 Product=0000 Version=0000\n"
        "N: Name=\"cyttsp5_mt\"\n"
        "H: Handlers=event1\n"
        "B: EV=b\n"
        "B: ABS=" +
        abs + "\n\n";
    std::ofstream(dev(kDevices), std::ios::trunc) << text;
  }

  void start(const std::string& name, const std::vector<std::string>& cmd) {
    for (const auto& p : procs_) {
      if (p.name == name) fail("a process named " + name + " was already started");
    }
    Process p;
    p.name = name;
    p.out = out_ + "/" + name + ".out";
    std::vector<std::string> argv = {"chroot", root_};
    argv.insert(argv.end(), cmd.begin(), cmd.end());
    std::vector<char*> cargs;
    for (auto& a : argv) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, p.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    int rc = posix_spawnp(&p.pid, "chroot", &fa, &attr, cargs.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) fail("start " + name + ": " + std::strerror(rc));
    p.pidfd = pidfdOpen(p.pid);
    if (p.pidfd < 0) fail(std::string("pidfd_open: ") + std::strerror(errno));
    procs_.push_back(p);
  }

  // A menu item of the extension, started as the launcher does: the action
  // with its parameters, from the extension's folder.
  void menu(const std::string& name, const std::string& item) {
    const std::string ext = "/mnt/us/extensions/opds";
    std::string json = readFile(dev(ext + "/menu.json"));
    static const std::regex kObject(R"(\{[^{}]*\})");
    auto field = [](const std::string& obj, const std::string& key) -> std::optional<std::string> {
      std::smatch m;
      if (std::regex_search(obj, m, std::regex("\"" + key + "\"\\s*:\\s*\"([^\"]*)\"")))
        return m[1].str();
      return std::nullopt;
    };
    for (auto it = std::sregex_iterator(json.begin(), json.end(), kObject);
         it != std::sregex_iterator(); ++it) {
      std::string obj = it->str();
      if (field(obj, "name") != item) continue;
      auto action = field(obj, "action");
      if (!action) fail("menu item " + item + " has no action");
      std::string params = field(obj, "params").value_or("");
      start(name, {"/bin/sh", "-c", "cd " + ext + " && exec " + *action + " " + params});
      return;
    }
    fail("no menu item named '" + item + "' in " + ext + "/menu.json");
  }

  void record(std::string& buf, uint16_t type, uint16_t code, int32_t value) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    now.tv_sec += stampOffsetSec_;
    if (arm32_) {
      uint8_t r[16];
      auto put32 = [&](int at, uint32_t v) {
        for (int i = 0; i < 4; ++i) r[at + i] = static_cast<uint8_t>(v >> (8 * i));
      };
      put32(0, static_cast<uint32_t>(now.tv_sec));
      put32(4, static_cast<uint32_t>(now.tv_nsec / 1000));
      r[8] = static_cast<uint8_t>(type), r[9] = static_cast<uint8_t>(type >> 8);
      r[10] = static_cast<uint8_t>(code), r[11] = static_cast<uint8_t>(code >> 8);
      put32(12, static_cast<uint32_t>(value));
      buf.append(reinterpret_cast<const char*>(r), sizeof r);
    } else {
      input_event ev{};
      ev.input_event_sec = now.tv_sec;
      ev.input_event_usec = now.tv_nsec / 1000;
      ev.type = type;
      ev.code = code;
      ev.value = value;
      buf.append(reinterpret_cast<const char*>(&ev), sizeof ev);
    }
  }

  void writeAll(const std::string& buf) {
    if (touch_ < 0) fail("tap after close touch");
    if (write(touch_, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) {
      fail(std::string("write touch event: ") + std::strerror(errno));
    }
  }

  // One finger down at (x, y) and lifted, as the panel reports it.
  void tap(int x, int y, bool resend) {
    if (!resend) {
      tapMark_ = fileSize(dev(kFbinkLog));
      lastTap_ = {x, y};
      resends_ = 0;
      tapPending_ = true;
      tapAt_ = Clock::now();
    }
    std::string down, up;
    record(down, EV_ABS, ABS_MT_SLOT, 0);
    record(down, EV_ABS, ABS_MT_TRACKING_ID, ++trackingId_);
    record(down, EV_ABS, ABS_MT_POSITION_X, x);
    record(down, EV_ABS, ABS_MT_POSITION_Y, y);
    record(down, EV_ABS, ABS_MT_TOUCH_MAJOR, 8);
    record(down, EV_SYN, SYN_REPORT, 0);
    writeAll(down);
    record(up, EV_ABS, ABS_MT_TRACKING_ID, -1);
    record(up, EV_SYN, SYN_REPORT, 0);
    writeAll(up);
  }

  static size_t fileSize(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
  }

  // Waits until check() holds, waking on changes under the watched paths and
  // on the end of any process; fails after the time-out.
  void waitUntil(const std::function<bool()>& check, const std::vector<std::string>& watch,
                 int seconds, const std::string& what, const std::function<void()>& onIdle = {}) {
    auto deadline = Clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      for (const auto& path : watch) addWatch(path);
      if (check()) return;
      for (auto& p : procs_) reap(p);
      auto now = Clock::now();
      if (now >= deadline)
        fail("timed out after " + std::to_string(seconds) + " s waiting for " + what);
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      if (onIdle) left = std::min(left, std::chrono::milliseconds(500));
      std::vector<pollfd> fds = {{inotify_, POLLIN, 0}};
      for (auto& p : procs_) {
        if (!p.done) fds.push_back({p.pidfd, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), static_cast<int>(left.count()) + 1) < 0 && errno != EINTR) {
        fail(std::string("poll: ") + std::strerror(errno));
      }
      char buf[4096];
      while (read(inotify_, buf, sizeof buf) > 0) {
      }
      if (onIdle) onIdle();
    }
  }

  // Watches a file's folder (the nearest one that exists), so that its
  // creation, growth and renames wake a wait.
  void addWatch(std::string path) {
    for (;;) {
      size_t slash = path.rfind('/');
      std::string dir = slash == 0 ? "/" : path.substr(0, slash);
      if (exists(dir) || dir == "/" || dir.empty()) {
        if (watched_.insert({dir, true}).second) {
          inotify_add_watch(inotify_, dir.c_str(),
                            IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE);
        }
        return;
      }
      path = dir;
    }
  }

  bool reap(Process& p) {
    if (p.done) return true;
    int ws = 0;
    pid_t r = waitpid(p.pid, &ws, WNOHANG);
    if (r != p.pid) return false;
    p.done = true;
    p.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    close(p.pidfd);
    std::printf("  [%s exited with status %d]\n", p.name.c_str(), p.status);
    return true;
  }

  bool waitProc(Process& p, Clock::time_point deadline) {
    while (!reap(p)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd fd{p.pidfd, POLLIN, 0};
      poll(&fd, 1, static_cast<int>(left.count()) + 1);
    }
    return true;
  }

  // Sends the last tap again when nothing at all has been drawn since it
  // for a while: it raced the end of a redraw and was dropped.
  void resendUndrawnTap() {
    if (!tapPending_ || fileSize(dev(kFbinkLog)) != tapMark_) return;
    if (Clock::now() - tapAt_ < kResendAfter || resends_ >= kMaxResends) return;
    ++resends_;
    tapAt_ = Clock::now();
    std::printf("  (nothing drawn after the tap: tapping again)\n");
    tap(lastTap_.first, lastTap_.second, true);
  }

  // The next full refresh of the panel after the last tap (or the last
  // wait), and the end of the tool run that made it.
  void waitRefresh(int seconds) {
    const std::string log = dev(kFbinkLog);
    static const std::regex kFullRefresh(R"(^refresh (\d+) full)");
    pid_t writer = 0;
    auto check = [&] {
      std::string text = readFile(log);
      size_t pos = std::min(tapMark_, text.size());
      while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) break;
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        std::smatch m;
        if (std::regex_search(line, m, kFullRefresh)) {
          writer = static_cast<pid_t>(std::stol(m[1]));
          tapMark_ = pos;
          return true;
        }
      }
      for (const auto& p : procs_) {
        if (p.done && !p.claimed) {
          fail(p.name + " exited with status " + std::to_string(p.status) + " before the refresh");
        }
      }
      return false;
    };
    waitUntil(check, {log}, seconds, "a full refresh", [this] { resendUndrawnTap(); });
    tapPending_ = false;
    // The program takes the end of its redraw when the tool has exited.
    int fd = pidfdOpen(writer);
    if (fd >= 0) {
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, seconds * 1000);
      close(fd);
    }
  }

  // The next drawing command after the last tap (or the last wait) whose
  // log line matches; later waits start after it.
  void waitFbink(const std::string& pattern, int seconds) {
    const std::string log = dev(kFbinkLog);
    std::regex re(pattern);
    auto check = [&] {
      std::string text = readFile(log);
      size_t pos = std::min(tapMark_, text.size());
      while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) break;
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (std::regex_search(line, re)) {
          tapMark_ = pos;
          return true;
        }
      }
      return false;
    };
    waitUntil(check, {log}, seconds, "a drawing command matching /" + pattern + "/",
              [this] { resendUndrawnTap(); });
    tapPending_ = false;
  }

  void shot(const std::string& name) {
    std::string out = out_ + "/" + name + ".png";
    std::vector<std::string> env = {"FBINK_SIM_FB=" + dev("/dev/fb0"),
                                    "FBINK_SIM_SYSFS=" + dev("/sys/class/graphics/fb0")};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv = {fbink_, "--png", out};
    std::vector<char*> cargs;
    for (auto& a : argv) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    pid_t pid = 0;
    if (int rc = posix_spawn(&pid, fbink_.c_str(), nullptr, nullptr, cargs.data(), envp.data());
        rc != 0) {
      fail("run " + fbink_ + ": " + std::strerror(rc));
    }
    int ws = 0;
    waitpid(pid, &ws, 0);
    if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0) fail("saving the panel as " + out + " failed");
    std::printf("  frame: %s\n", out.c_str());
  }

  Process& proc(const std::string& name) {
    for (auto& p : procs_) {
      if (p.name == name) return p;
    }
    fail("no process named " + name);
  }

  void waitExit(const std::string& name, int want, int seconds) {
    Process& p = proc(name);
    p.claimed = true;
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    // A tap that should end the program (the close button) draws nothing;
    // when it raced the end of a redraw and was dropped, it is sent again,
    // as for a tap that draws nothing before a refresh.
    for (;;) {
      auto until = deadline;
      const bool may_resend = tapPending_ && resends_ < kMaxResends;
      if (may_resend) until = std::min(until, tapAt_ + kResendAfter);
      if (waitProc(p, until)) break;
      if (Clock::now() >= deadline) {
        fail("timed out after " + std::to_string(seconds) + " s waiting for " + name + " to exit");
      }
      if (may_resend && fileSize(dev(kFbinkLog)) == tapMark_) {
        ++resends_;
        tapAt_ = Clock::now();
        std::printf("  (still running after the tap: tapping again)\n");
        tap(lastTap_.first, lastTap_.second, true);
      } else if (may_resend) {
        tapPending_ = false;  // the tap drew something: it was taken
      }
    }
    tapPending_ = false;
    if (p.status != want) {
      fail(name + " exited with status " + std::to_string(p.status) + ", want " +
           std::to_string(want));
    }
  }

  static bool anyLine(const std::string& text, const std::regex& re) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (std::regex_search(line, re)) return true;
    }
    return false;
  }

  std::vector<std::string> matches(const std::string& pattern) const {
    glob_t g{};
    std::vector<std::string> out;
    if (glob(dev(pattern).c_str(), 0, nullptr, &g) == 0) {
      for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
    }
    globfree(&g);
    return out;
  }

  void expect(const std::vector<std::string>& w) {
    if (w.size() < 3) fail("expect KIND ...");
    const std::string& kind = w[1];
    auto timeoutAt = [&](size_t i) { return i < w.size() ? toInt(w[i]) : kDefaultTimeout; };
    auto lineIn = [&](const std::string& path, const std::string& pattern, int seconds) {
      std::regex re(pattern);
      waitUntil([&] { return anyLine(readFile(path), re); }, {path}, seconds,
                "a line matching /" + pattern + "/ in " + path);
    };
    if (kind == "log") {
      lineIn(dev(kAppLog), w[2], timeoutAt(3));
    } else if (kind == "fbink") {
      lineIn(dev(kFbinkLog), w[2], timeoutAt(3));
    } else if (kind == "output") {
      if (w.size() < 4) fail("expect output NAME REGEX");
      lineIn(proc(w[2]).out, w[3], timeoutAt(4));
    } else if (kind == "line") {
      if (w.size() < 4) fail("expect line PATH REGEX");
      lineIn(dev(w[2]), w[3], timeoutAt(4));
    } else if (kind == "file") {
      std::string pattern = w[2];
      waitUntil([&] { return !matches(pattern).empty(); }, {dev(pattern)}, timeoutAt(3),
                "a file matching " + pattern);
      for (const auto& f : matches(pattern)) std::printf("  file: %s\n", f.c_str() + root_.size());
    } else if (kind == "nofile") {
      auto found = matches(w[2]);
      if (!found.empty()) fail("unexpected file " + found[0].substr(root_.size()));
    } else if (kind == "nolog") {
      if (anyLine(readFile(dev(kAppLog)), std::regex(w[2])))
        fail("the program log has a line matching /" + w[2] + "/");
    } else if (kind == "peak") {
      // expect peak NAME MB: the process's peak resident memory so far.
      if (w.size() < 4) fail("expect peak NAME MB");
      const Process& p = proc(w[2]);
      if (p.done) fail(w[2] + " has ended");
      std::smatch m;
      const std::string status = readFile("/proc/" + std::to_string(p.pid) + "/status");
      if (!std::regex_search(status, m, std::regex(R"(VmHWM:\s*(\d+) kB)"))) {
        fail("no VmHWM for " + w[2]);
      }
      const double mb = std::stod(m[1].str()) / 1024;
      std::printf("  peak resident memory of %s: %.1f MB\n", w[2].c_str(), mb);
      // A sanitizer's shadow memory is not the program's: reported, not judged.
      const char* sanitized = std::getenv("OPDS_SIM_SANITIZED");
      if (sanitized != nullptr && *sanitized != '\0') {
        std::printf("  (a sanitizer build: the bound of %s MB is not judged)\n", w[3].c_str());
      } else if (mb > toInt(w[3])) {
        fail(w[2] + " peaked above " + w[3] + " MB");
      }
    } else {
      fail("unknown expectation '" + kind + "'");
    }
  }

  std::string root_, out_, fbink_;
  int inotify_ = -1;
  int touch_ = -1;
  bool arm32_ = false;
  int trackingId_ = 0;
  int stampOffsetSec_ = 0;  // clock step
  size_t tapMark_ = 0;
  std::pair<int, int> lastTap_;
  bool tapPending_ = false;
  int resends_ = 0;
  Clock::time_point tapAt_;
  std::map<std::string, bool> watched_;
  std::vector<Process> procs_;
};

int usage() {
  std::fprintf(stderr, "usage: opds-sim-driver --root DIR --out DIR --fbink PATH SCENARIO\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string root, out, fbink, scenario;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--root" || a == "--out" || a == "--fbink") && i + 1 < argc) {
      (a == "--root" ? root : a == "--out" ? out : fbink) = argv[++i];
    } else if (scenario.empty() && !a.starts_with("--")) {
      scenario = a;
    } else {
      return usage();
    }
  }
  if (root.empty() || out.empty() || fbink.empty() || scenario.empty()) return usage();
  std::ifstream in(scenario);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", scenario.c_str());
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  int lineNo = 0;
  const auto began = Clock::now();
  std::optional<Driver> driver;
  try {
    driver.emplace(root, out, fbink);
    for (std::string line; std::getline(in, line);) {
      ++lineNo;
      size_t start = line.find_first_not_of(" \t");
      if (start == std::string::npos || line[start] == '#') continue;
      auto words = tokenize(line.substr(start));
      double at = std::chrono::duration<double>(Clock::now() - began).count();
      std::printf("[%5.1fs] %s:%d: %s\n", at, scenario.c_str(), lineNo, line.c_str() + start);
      std::fflush(stdout);
      driver->step(words);
    }
    driver->stopAll();
    std::printf("PASS %s\n", scenario.c_str());
    return 0;
  } catch (const Skip& s) {
    std::printf("SKIP %s: %s\n", scenario.c_str(), s.message.c_str());
    return 77;
  } catch (const Failure& f) {
    std::printf("FAIL %s:%d: %s\n", scenario.c_str(), lineNo, f.message.c_str());
    if (driver) {
      driver->stopAll();
      std::printf("%s", driver->context().c_str());
    }
    return 1;
  }
}
