#include "device/kindle.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "testsupport/manual_clock.h"
#include "testsupport/recording_runner.h"

namespace opds::device {
namespace {

using namespace std::chrono_literals;
using opds::testing::Argv;
using opds::testing::ManualClock;
using opds::testing::RecordingRunner;

// A TCP socket on 127.0.0.1 (port 0 unless given); listening unless told not to.
class Listener {
 public:
  // A negative backlog skips listen(), leaving the socket bound but not listening: connections to
  // its port are refused, yet the port stays held. With port 0 the kernel picks one, and
  // getsockname reads back which, for port() and address().
  explicit Listener(int port = 0, int backlog = 16) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // True only when bind and, if asked for, listen succeeded; tests assert it before relying on
    // the port.
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          (backlog < 0 || listen(fd_, backlog) == 0);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  // Closing the socket also frees the port and drops any connection still waiting in its queue.
  ~Listener() { close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool ok() const { return ok_; }
  // Starts listening, for a socket made without.
  bool Listen() { return listen(fd_, 16) == 0; }
  int port() const { return port_; }
  int fd() const { return fd_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
};

// A port on 127.0.0.1 that nothing listens on (bound, not listening, so
// that no one else takes it while the test runs).
using ClosedPort = Listener;

// Connects to a listener with a backlog of 0 until its queue is full, so
// that a further connection attempt hangs without an answer.
class FullQueue {
 public:
  // Uses a backlog of 0. Each client connects without blocking: a connect that completes at once,
  // or that poll sees finish within 300 ms, took a queue slot. A connection still pending after
  // 300 ms means the queue is full and the kernel leaves it unanswered, so full_ is set and the
  // loop ends. If none of the 16 stalls, full() stays false, and the tests assert it before use.
  FullQueue() : listener_(0, 0) {
    for (int i = 0; i < 16; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      clients_.push_back(fd);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(listener_.port()));
      if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) continue;
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 300) == 0) {
        full_ = true;
        return;
      }
    }
  }
  // Closes every client, the stalled one included; the member listener_ is closed after this body
  // runs.
  ~FullQueue() {
    for (int fd : clients_) close(fd);
  }
  bool full() const { return full_; }
  std::string address() const { return listener_.address(); }

 private:
  // Declared before clients_, so it is built, and its port known, before the constructor's loop
  // runs.
  Listener listener_;
  std::vector<int> clients_;
  bool full_ = false;
};

// The flush makes pending writes visible and the rewind starts reading at the beginning. Each call
// therefore returns everything written so far, not only what is new.
std::string readAll(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

// What a stand-in e-reader tool does for one command line: what it prints
// and its exit status.
struct Tool {
  // What the tool prints; it is handed back even when status is non-zero.
  std::string out;
  // Non-zero becomes the error "exit status N", which matches what a real child process gives (see
  // RunsTheToolsAsChildProcessesByDefault).
  int status = 0;
};
using ToolFn = std::function<Tool(const Argv&)>;

// The e-reader's tools as a recording runner: each command line is recorded,
// and the tool of that name answers; a tool not installed fails as the
// search path would. The network wait runs on a manual clock.
class KindleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tool function is copied out under mu_ and run after the lock is released, so a slow tool
    // does not block tests that change the table, and concurrent Reindex calls do not wait on each
    // other.
    runner_->Answer([this](const Argv& argv, std::string* output) -> Status {
      ToolFn fn;
      {
        std::lock_guard lock(mu_);
        auto it = tools_.find(argv[0]);
        if (it == tools_.end()) {
          // The same message that exec gives when the search path has no such name, so the
          // device's error texts can be compared as in real use.
          return Unexpected(Errorf("exec: %q: executable file not found in $PATH", argv[0]));
        }
        fn = it->second;
      }
      Tool t = fn(argv);
      // The output is stored before the status is checked, so a failing tool's output still
      // reaches the caller.
      if (output != nullptr) *output = t.out;
      if (t.status != 0) return Unexpected(Errorf("exit status %d", t.status));
      return Ok();
    });
    out_ = std::tmpfile();
    ASSERT_NE(out_, nullptr);
    ASSERT_TRUE(probe_.ok());
    // emplace builds the device in place, because Kindle can be neither copied nor assigned.
    kindle_.emplace(options(probe_.address()));
  }
  void TearDown() override { std::fclose(out_); }

  // A null out means the fixture's file, so nothing a test prints goes to standard output. Sharing
  // runner_ and clk_ lets the test inspect the calls and drive the clock. OnlineTimeout stays
  // zero, which selects the default.
  KindleOptions options(const std::string& probe, std::FILE* out = nullptr) {
    return {.Probe = probe, .Out = out ? out : out_, .runner = runner_, .clk = clk_};
  }
  // Under mu_ because the runner's answer function reads the table, possibly from other threads.
  void tool(const std::string& name, ToolFn fn) {
    std::lock_guard lock(mu_);
    tools_[name] = std::move(fn);
  }
  void remove(const std::string& name) {
    std::lock_guard lock(mu_);
    tools_.erase(name);
  }
  // The usual tools: everything works and wifi reads as `wifi`.
  void tools(const std::string& wifi) {
    tool("lipc-set-prop", [](const Argv&) { return Tool{}; });
    // The reader prints wifi exactly as given; the device trims it.
    tool("lipc-get-prop", [wifi](const Argv&) { return Tool{wifi}; });
    tool("dbus-send", [](const Argv&) { return Tool{}; });
  }

  // The tool calls since the last call of this function, "NAME ARGS" a line.
  std::string calls() {
    // Runs() returns every recorded run. seen_ counts those already returned, so each call yields
    // only new lines: after Start records three runs, calls() gives three lines and sets seen_ to
    // 3, and the next call gives only Stop's.
    auto runs = runner_->Runs();
    std::string fresh;
    for (size_t i = seen_; i < runs.size(); ++i) {
      std::string line;
      for (const auto& a : runs[i]) line += (line.empty() ? "" : " ") + a;
      fresh += line + "\n";
    }
    seen_ = runs.size();
    return fresh;
  }
  std::string output() { return readAll(out_); }

  std::mutex mu_;
  std::map<std::string, ToolFn> tools_;  // guarded by mu_
  std::shared_ptr<RecordingRunner> runner_ = std::make_shared<RecordingRunner>();
  std::shared_ptr<ManualClock> clk_ = std::make_shared<ManualClock>();
  // How many runs calls() has already returned.
  size_t seen_ = 0;
  std::FILE* out_ = nullptr;
  // Listening, so in tests not about the network WaitOnline's first attempt connects at once.
  Listener probe_;
  std::optional<Kindle> kindle_;  // with the stand-in probe and out_
};

// The recorded lines expected for the lock, unlock and the two alternative wifi readers and
// setters, each ending in a line feed as calls() writes them.
constexpr const char* kLock = "lipc-set-prop com.lab126.powerd preventScreenSaver 1\n";
constexpr const char* kUnlock = "lipc-set-prop com.lab126.powerd preventScreenSaver 0\n";
constexpr const char* kGetCmd = "lipc-get-prop com.lab126.cmd wirelessEnable\n";
constexpr const char* kGetWifid = "lipc-get-prop com.lab126.wifid enable\n";
constexpr const char* kSetCmdOn = "lipc-set-prop com.lab126.cmd wirelessEnable 1\n";
constexpr const char* kSetWifidOn = "lipc-set-prop com.lab126.wifid enable 1\n";
constexpr const char* kSetCmdOff = "lipc-set-prop com.lab126.cmd wirelessEnable 0\n";
constexpr const char* kSetWifidOff = "lipc-set-prop com.lab126.wifid enable 0\n";

// Joins expected lines in order.
std::string cat(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) out += p;
  return out;
}

// Each case swaps in its own reader and setter, then runs Start and Stop twice on a new device
// with its own output file. A new device starts with no reported commands, so each case's output
// contains its own "using:" lines.
TEST_F(KindleTest, StartAndStopDriveTheToolsAsTheWifiStateRequires) {
  auto ok = [](const Argv&) { return Tool{}; };
  struct Case {
    const char* name;
    ToolFn get;  // lipc-get-prop's behaviour
    ToolFn set;  // lipc-set-prop's behaviour
    std::string start_calls, stop_calls, output;
  } cases[] = {
      {"wifi already on is left alone", [](const Argv&) { return Tool{"1\n"}; }, ok,
       cat({kLock, kGetCmd, kSetCmdOn}), kUnlock,
       "using: lipc-set-prop com.lab126.powerd preventScreenSaver 1\n"
       "using: lipc-get-prop com.lab126.cmd wirelessEnable\n"
       "using: lipc-set-prop com.lab126.cmd wirelessEnable 1\n"
       "using: lipc-set-prop com.lab126.powerd preventScreenSaver 0\n"},
      {"wifi off is turned on and restored, the read trimmed",
       [](const Argv&) { return Tool{" 0\n\n"}; }, ok, cat({kLock, kGetCmd, kSetCmdOn}),
       cat({kUnlock, kSetCmdOff}),
       "using: lipc-set-prop com.lab126.powerd preventScreenSaver 1\n"
       "using: lipc-get-prop com.lab126.cmd wirelessEnable\n"
       "using: lipc-set-prop com.lab126.cmd wirelessEnable 1\n"
       "using: lipc-set-prop com.lab126.powerd preventScreenSaver 0\n"
       "using: lipc-set-prop com.lab126.cmd wirelessEnable 0\n"},
      {"an unreadable state leaves wifi on at exit",
       [](const Argv&) {
         // Every read fails with status 3, so both readers run and the warning carries the last
         // one's "exit status 3". Without a prior state, Stop makes no restore call.
         return Tool{"junk\n", 3};
       },
       ok, cat({kLock, kGetCmd, kGetWifid, kSetCmdOn}), kUnlock,
       "using: lipc-set-prop com.lab126.powerd preventScreenSaver 1\n"
       "warning: could not read the current wifi state (exit status 3); wifi will be left on at "
       "exit\n"
       "using: lipc-set-prop com.lab126.cmd wirelessEnable 1\n"
       "using: lipc-set-prop com.lab126.powerd preventScreenSaver 0\n"},
      {"the second reader and setter are used when the first fail",
       [](const Argv& a) {
         // Only the second reader answers. The first one's failure is neither announced nor warned
         // about.
         return a[1] == "com.lab126.wifid" ? Tool{"0\n"} : Tool{"", 1};
       },
       [](const Argv& a) {
         // The first setter always fails, so both the force-on step and the restore fall through
         // to the second setter, and both calls are recorded.
         return a[1] == "com.lab126.cmd" ? Tool{"", 1} : Tool{};
       },
       cat({kLock, kGetCmd, kGetWifid, "lipc-set-prop com.lab126.cmd wirelessEnable 1\n",
            kSetWifidOn}),
       cat({kUnlock, "lipc-set-prop com.lab126.cmd wirelessEnable 0\n", kSetWifidOff}),
       "using: lipc-set-prop com.lab126.powerd preventScreenSaver 1\n"
       "using: lipc-get-prop com.lab126.wifid enable\n"
       "using: lipc-set-prop com.lab126.wifid enable 1\n"
       "using: lipc-set-prop com.lab126.powerd preventScreenSaver 0\n"
       "using: lipc-set-prop com.lab126.wifid enable 0\n"},
      {"wifi that cannot be forced on is not restored", [](const Argv&) { return Tool{"0\n"}; },
       [](const Argv& a) {
         // The two setters fail with different statuses, which shows that the warning quotes the
         // last candidate's error (2, not 1).
         if (a[2] == "wirelessEnable") return Tool{"", 1};
         if (a[2] == "enable") return Tool{"", 2};
         return Tool{};
       },
       cat({kLock, kGetCmd, kSetCmdOn, kSetWifidOn}), kUnlock,
       "using: lipc-set-prop com.lab126.powerd preventScreenSaver 1\n"
       "using: lipc-get-prop com.lab126.cmd wirelessEnable\n"
       "warning: could not force wifi on (exit status 2)\n"
       "using: lipc-set-prop com.lab126.powerd preventScreenSaver 0\n"},
      {"a failed unlock warns and wifi is still restored", [](const Argv&) { return Tool{"0\n"}; },
       [](const Argv& a) {
         // Only the release of the lock fails. The uppercase warning is printed and Stop still
         // goes on to restore wifi.
         return a[2] + " " + a[3] == "preventScreenSaver 0" ? Tool{"", 5} : Tool{};
       },
       cat({kLock, kGetCmd, kSetCmdOn}), cat({kUnlock, kSetCmdOff}),
       "using: lipc-set-prop com.lab126.powerd preventScreenSaver 1\n"
       "using: lipc-get-prop com.lab126.cmd wirelessEnable\n"
       "using: lipc-set-prop com.lab126.cmd wirelessEnable 1\n"
       "WARNING: power lock NOT released (exit status 5) - reboot the Kindle\n"
       "using: lipc-set-prop com.lab126.cmd wirelessEnable 0\n"},
      {"a failed restore warns with the state quoted", [](const Argv&) { return Tool{"0\n"}; },
       [](const Argv& a) {
         // Both restore setters fail; the warning quotes the prior state "0" and the last status,
         // 6.
         const std::string last = a[2] + " " + a[3];
         return last == "wirelessEnable 0" || last == "enable 0" ? Tool{"", 6} : Tool{};
       },
       cat({kLock, kGetCmd, kSetCmdOn}), cat({kUnlock, kSetCmdOff, kSetWifidOff}),
       "using: lipc-set-prop com.lab126.powerd preventScreenSaver 1\n"
       "using: lipc-get-prop com.lab126.cmd wirelessEnable\n"
       "using: lipc-set-prop com.lab126.cmd wirelessEnable 1\n"
       "using: lipc-set-prop com.lab126.powerd preventScreenSaver 0\n"
       "WARNING: wifi NOT restored to \"0\" (exit status 6)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tool("lipc-get-prop", c.get);
    tool("lipc-set-prop", c.set);
    std::FILE* out = std::tmpfile();
    Kindle kindle(options(probe_.address(), out));
    // Succeeds because probe_ listens and the first connection attempt is accepted.
    auto st = kindle.Start(Context::Background());
    EXPECT_TRUE(st) << st.error().message();
    EXPECT_EQ(calls(), c.start_calls);
    kindle.Stop();
    // The second Stop must add no calls: the expected stop_calls hold a single round.
    kindle.Stop();
    EXPECT_EQ(calls(), c.stop_calls);
    EXPECT_EQ(readAll(out), c.output);
    std::fclose(out);
  }
}

// The lock is the first step of Start, so its failure must leave Stop nothing to undo. With the
// tool missing, the runner still records the attempt.
TEST_F(KindleTest, AFailedPowerLockFailsStartAndLeavesNothingToUndo) {
  struct Case {
    const char* name;
    bool install;
    std::string want_err;
  } cases[] = {
      {"the tool fails", true, "take power lock: exit status 7"},
      {"the tool is missing", false,
       "take power lock: exec: \"lipc-set-prop\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed first, so the "missing" case is not served by the previous case's tool.
    remove("lipc-set-prop");
    if (c.install) tool("lipc-set-prop", [](const Argv&) { return Tool{"", 7}; });
    tool("lipc-get-prop", [](const Argv&) { return Tool{"0\n"}; });
    Kindle kindle(options(probe_.address()));
    auto st = kindle.Start(Context::Background());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want_err);
    // After the failed lock, Stop must make no unlock or restore call: only the lock attempt is
    // recorded.
    kindle.Stop();
    EXPECT_EQ(calls(), kLock);
  }
  // Neither case announces or warns anything.
  EXPECT_EQ(output(), "");
}

// The tools run as child processes by default: exit status 0 is success,
// and the standard output is read.
TEST(Kindle, RunsTheToolsAsChildProcessesByDefault) {
  // No runner in the options means real child processes, so the tools are actual shell commands
  // here.
  Kindle kindle;
  // The first candidate exits 3, so the second, /bin/true, is run and wins.
  EXPECT_TRUE(kindle.runFirst({{"/bin/sh", "-c", "exit 3"}, {"/bin/true"}}));
  // The shell prints " 1 " and a line feed; the trimming leaves "1".
  auto out = kindle.runFirstOutput({{"/bin/sh", "-c", "echo ' 1 '"}});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "1");
  auto st = kindle.runFirst({{"/bin/sh", "-c", "exit 4"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "exit status 4");
}

// Wifi reads "0" and the probe refuses. The first refusal comes at clock time 0, before the 1 ms
// time-out has passed, so WaitOnline arms a 2 s pause. Advancing 2 s brings the second refusal,
// and then the time-out error, which wraps that refusal.
TEST_F(KindleTest, AStartThatTimesOutStillLetsStopRestoreTheDevice) {
  tools("0");
  ClosedPort closed(0, -1);
  auto opts = options(closed.address());
  opts.OnlineTimeout = 1ms;
  kindle_.emplace(opts);
  auto start =
      std::async(std::launch::async, [&] { return kindle_->Start(Context::Background()); });
  // Refused, and the time-out not yet passed: the pause between attempts.
  ASSERT_TRUE(clk_->WaitTimer(2s));
  clk_->Advance(2s);
  auto st = start.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "network did not come up within 1ms: dial tcp " +
                                      closed.address() + ": connection refused");
  // The errno is still found through the wrapping.
  EXPECT_EQ(st.error().Errno(), ECONNREFUSED);
  // Drops Start's calls, so the comparison below sees only those of Stop.
  calls();
  kindle_->Stop();
  // Even after a failed Start, Stop releases the lock and sets wifi back to the "0" it read.
  EXPECT_EQ(calls(), cat({kUnlock, kSetCmdOff}));
}

// Cancelling during the 2 s pause ends Start with the context's own error, not wrapped in the
// time-out message.
TEST_F(KindleTest, CancellingTheNetworkWaitFailsStartAndStopRestoresTheDevice) {
  tools("0");
  ClosedPort closed(0, -1);
  kindle_.emplace(options(closed.address()));
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto start = std::async(std::launch::async, [&, c = ctx] { return kindle_->Start(c); });
  ASSERT_TRUE(clk_->WaitTimer(2s));  // waiting between attempts
  cancel();
  auto st = start.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context canceled");
  EXPECT_TRUE(IsCanceled(st.error()));
  calls();
  kindle_->Stop();
  EXPECT_EQ(calls(), cat({kUnlock, kSetCmdOff}));
}

// Every Reindex records dbus-send first. The first candidate is tried anew on each call, but the
// winner is announced only the first time.
TEST_F(KindleTest, ReindexAnnouncesTheWorkingCommandOnce) {
  // dbus-send is missing: the second candidate does the work.
  tool("lipc-set-prop", [](const Argv&) { return Tool{}; });
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(kindle_->Reindex());
  const std::string dbus =
      "dbus-send --system --dest=com.lab126.Search /default com.lab126.Search.rescan\n";
  const std::string rescan = "lipc-set-prop com.lab126.blanket.dbCmd dbCmd rescan\n";
  EXPECT_EQ(calls(), dbus + rescan + dbus + rescan + dbus + rescan);
  EXPECT_EQ(output(), "using: " + rescan);

  // Announced once also when several tasks re-index at the same time.
  tool("dbus-send", [](const Argv&) { return Tool{}; });
  {
    // The threads are joined when the block ends, before the output is read.
    std::vector<std::jthread> tasks;
    for (int i = 0; i < 4; ++i) tasks.emplace_back([this] { EXPECT_TRUE(kindle_->Reindex()); });
  }
  // The newly working first candidate is announced once, despite four concurrent calls, because
  // reported_ is checked and updated under mu_.
  EXPECT_EQ(output(), "using: " + rescan +
                          "using: dbus-send --system --dest=com.lab126.Search /default "
                          "com.lab126.Search.rescan\n");
}

// Both candidates fail (3, then 4); the error returned is the last candidate's.
TEST_F(KindleTest, ReindexReturnsTheLastCandidatesError) {
  tool("dbus-send", [](const Argv&) { return Tool{"", 3}; });
  tool("lipc-set-prop", [](const Argv&) { return Tool{"", 4}; });
  auto st = kindle_->Reindex();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "exit status 4");
  EXPECT_EQ(calls(),
            "dbus-send --system --dest=com.lab126.Search /default com.lab126.Search.rescan\n"
            "lipc-set-prop com.lab126.blanket.dbCmd dbCmd rescan\n");

  // dbus-send still fails with 3, so the error is now the missing tool's message.
  remove("lipc-set-prop");
  st = kindle_->Reindex();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "exec: \"lipc-set-prop\": executable file not found in $PATH");
  // Failures are neither announced nor warned about.
  EXPECT_EQ(output(), "");
}

TEST_F(KindleTest, EmptyCandidateListsFail) {
  // An empty list fails without running anything, as the empty calls() below confirms.
  auto st = kindle_->runFirst({});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no candidate commands configured");
  auto out = kindle_->runFirstOutput({});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "no candidate commands configured");
  EXPECT_EQ(calls(), "");
}

TEST_F(KindleTest, DirIsTheLibraryFolder) {
  // The folders are fixed and do not depend on the options; an unknown or empty format goes to the
  // books folder.
  EXPECT_EQ(kindle_->Dir("pdf"), "/mnt/us/documents");
  EXPECT_EQ(kindle_->Dir("epub"), "/mnt/us/opds-books");
  EXPECT_EQ(kindle_->Dir(""), "/mnt/us/opds-books");
}

// The network wait on a manual clock: attempts against loopback sockets,
// the pauses and limits moved on by the test.
class KindleOnline : public ::testing::Test {
 protected:
  // The network wait runs no tools, so no runner is needed. Returning a prvalue is allowed for the
  // non-copyable type because the copy is guaranteed to be elided.
  Kindle kindle(const std::string& probe, std::chrono::nanoseconds online_timeout = {}) {
    return Kindle(
        {.Probe = probe, .OnlineTimeout = online_timeout, .runner = nullptr, .clk = clk_});
  }
  std::shared_ptr<ManualClock> clk_ = std::make_shared<ManualClock>();
};

// A bound socket that starts listening only after the first attempt. The 20 s time-out leaves room
// for the retry after the 2 s pause.
TEST_F(KindleOnline, WaitsForAListenerThatOpensLate) {
  // Bound but not listening: refused until it listens, and the port stays
  // the test's throughout.
  Listener late(0, -1);
  ASSERT_TRUE(late.ok());
  Kindle k = kindle(late.address(), 20s);
  auto waiting =
      std::async(std::launch::async, [&] { return k.WaitOnline(Context::Background()); });
  // The pause after the refusal is armed. Listening before the clock moves makes the second
  // attempt connect.
  ASSERT_TRUE(clk_->WaitTimer(2s));  // the first attempt was refused
  ASSERT_TRUE(late.Listen());
  clk_->Advance(2s);
  auto st = waiting.get();
  ASSERT_TRUE(st) << st.error().message();
  // The probe connection was made and closed at once.
  int conn = accept(late.fd(), nullptr, nullptr);
  ASSERT_GE(conn, 0);
  char c;
  EXPECT_EQ(read(conn, &c, 1), 0);
  close(conn);
}

// With a 100 ms time-out, the refusal at 0 leads to a pause; after the refusal at 2 s the time-out
// has passed, and WaitOnline gives up.
TEST_F(KindleOnline, GivesUpAfterTheTimeOut) {
  ClosedPort closed(0, -1);
  Kindle k = kindle(closed.address(), 100ms);
  auto waiting =
      std::async(std::launch::async, [&] { return k.WaitOnline(Context::Background()); });
  // Refused at 0 and at 2 s; the time-out has passed after the second.
  ASSERT_TRUE(clk_->WaitTimer(2s));
  clk_->Advance(2s);
  auto st = waiting.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "network did not come up within 100ms: dial tcp " +
                                      closed.address() + ": connection refused");
  // The %w wrapping keeps the refusal as the cause, with its errno.
  ASSERT_NE(st.error().cause(), nullptr);
  EXPECT_EQ(st.error().cause()->Errno(), ECONNREFUSED);
}

// The connection hangs in the full queue, so the attempt waits on its own 5 s limit. At 4999 ms it
// is still running; the last 1 ms (5000 ms in all) ends it with "i/o timeout". With 1 ns already
// passed, it gives up without a pause.
TEST_F(KindleOnline, AnAttemptWithoutAnswerTimesOut) {
  FullQueue silent;
  ASSERT_TRUE(silent.full());
  Kindle k = kindle(silent.address(), 1ns);
  auto waiting =
      std::async(std::launch::async, [&] { return k.WaitOnline(Context::Background()); });
  ASSERT_TRUE(clk_->WaitTimer(5s));  // the attempt's own limit
  clk_->Advance(4999ms);
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  clk_->Advance(1ms);
  auto st = waiting.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "network did not come up within 1ns: dial tcp " + silent.address() + ": i/o timeout");
}

// The default time-out is used, and the 5 s attempt limit is never reached because the clock is
// never advanced.
TEST_F(KindleOnline, CancellationCutsShortAnAttemptWithoutAnswer) {
  FullQueue silent;
  ASSERT_TRUE(silent.full());
  Kindle k = kindle(silent.address());
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto waiting = std::async(std::launch::async, [&, c = ctx] { return k.WaitOnline(c); });
  // The attempt is under way, and its 5 s never pass on this clock: only
  // the cancellation can end it.
  ASSERT_TRUE(clk_->WaitTimer(5s));
  cancel();
  auto st = waiting.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context canceled");
}

// The context's 100 ms deadline runs on the same manual clock. It expires during the 2 s pause, so
// the deadline error is returned rather than a time-out.
TEST_F(KindleOnline, AContextDeadlineEndsTheWait) {
  ClosedPort closed(0, -1);
  Kindle k = kindle(closed.address());
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms, *clk_);
  auto waiting = std::async(std::launch::async, [&, c = ctx] { return k.WaitOnline(c); });
  ASSERT_TRUE(clk_->WaitTimer(2s));
  clk_->Advance(100ms);
  auto st = waiting.get();
  // Releases the context's timer once the result is in.
  cancel();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context deadline exceeded");
}

// An address without a port fails each attempt as a dial error and still goes through the usual
// retry: a pause, a second failure, then the 1 ns time-out wraps it.
TEST_F(KindleOnline, AProbeWithoutPortIsReported) {
  Kindle k = kindle("127.0.0.1", 1ns);
  auto waiting =
      std::async(std::launch::async, [&] { return k.WaitOnline(Context::Background()); });
  ASSERT_TRUE(clk_->WaitTimer(2s));
  clk_->Advance(2s);
  auto st = waiting.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "network did not come up within 1ns: dial tcp 127.0.0.1: missing port in address");
}

}  // namespace
}  // namespace opds::device
