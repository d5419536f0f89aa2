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
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace opds::device {
namespace {

using namespace std::chrono_literals;

// A TCP socket on 127.0.0.1 (port 0 unless given); listening unless told not to.
class Listener {
 public:
  explicit Listener(int port = 0, int backlog = 16) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          (backlog < 0 || listen(fd_, backlog) == 0);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool ok() const { return ok_; }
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
  ~FullQueue() {
    for (int fd : clients_) close(fd);
  }
  bool full() const { return full_; }
  std::string address() const { return listener_.address(); }

 private:
  Listener listener_;
  std::vector<int> clients_;
  bool full_ = false;
};

std::string readAll(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

// Stand-in e-reader tools in a fresh folder that is the whole PATH while
// the test runs. Every tool appends "NAME ARGS" to calls.log; its further
// behaviour is a shell snippet set by the test.
class KindleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kindle_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    bin_ = dir_ + "/bin";
    std::filesystem::create_directory(bin_);
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    setenv("PATH", bin_.c_str(), 1);
    out_ = std::tmpfile();
    ASSERT_NE(out_, nullptr);
    ASSERT_TRUE(probe_.ok());
    kindle_.emplace(KindleOptions{.Probe = probe_.address(), .Out = out_});
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    std::fclose(out_);
    std::filesystem::remove_all(dir_);
  }

  void tool(const std::string& name, const std::string& body) {
    std::string path = bin_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"" << name << " $*\" >> '" << dir_
                        << "/calls.log'\n"
                        << body << "\n";
    chmod(path.c_str(), 0755);
  }
  // The usual tools: everything works and wifi reads as `wifi`.
  void tools(const std::string& wifi) {
    tool("lipc-set-prop", "exit 0");
    tool("lipc-get-prop", "printf '" + wifi + "'");
    tool("dbus-send", "exit 0");
  }

  // The tool calls since the last call of this function.
  std::string calls() {
    std::ifstream in(dir_ + "/calls.log");
    std::stringstream all;
    all << in.rdbuf();
    std::string text = all.str();
    std::string fresh = text.substr(std::min(seen_, text.size()));
    seen_ = text.size();
    return fresh;
  }
  std::string output() { return readAll(out_); }

  std::string dir_, bin_, old_path_;
  size_t seen_ = 0;
  std::FILE* out_ = nullptr;
  Listener probe_;
  std::optional<Kindle> kindle_;  // with the stand-in probe and out_
};

constexpr const char* kLock = "lipc-set-prop com.lab126.powerd preventScreenSaver 1\n";
constexpr const char* kUnlock = "lipc-set-prop com.lab126.powerd preventScreenSaver 0\n";
constexpr const char* kGetCmd = "lipc-get-prop com.lab126.cmd wirelessEnable\n";
constexpr const char* kGetWifid = "lipc-get-prop com.lab126.wifid enable\n";
constexpr const char* kSetCmdOn = "lipc-set-prop com.lab126.cmd wirelessEnable 1\n";
constexpr const char* kSetWifidOn = "lipc-set-prop com.lab126.wifid enable 1\n";
constexpr const char* kSetCmdOff = "lipc-set-prop com.lab126.cmd wirelessEnable 0\n";
constexpr const char* kSetWifidOff = "lipc-set-prop com.lab126.wifid enable 0\n";

std::string cat(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) out += p;
  return out;
}

TEST_F(KindleTest, StartAndStopDriveTheToolsAsTheWifiStateRequires) {
  struct Case {
    const char* name;
    const char* get;  // lipc-get-prop's behaviour
    const char* set;  // lipc-set-prop's behaviour
    std::string start_calls, stop_calls, output;
  } cases[] = {
      {"wifi already on is left alone", "echo 1", "exit 0", cat({kLock, kGetCmd, kSetCmdOn}),
       kUnlock,
       "using: lipc-set-prop com.lab126.powerd preventScreenSaver 1\n"
       "using: lipc-get-prop com.lab126.cmd wirelessEnable\n"
       "using: lipc-set-prop com.lab126.cmd wirelessEnable 1\n"
       "using: lipc-set-prop com.lab126.powerd preventScreenSaver 0\n"},
      {"wifi off is turned on and restored, the read trimmed", "printf ' 0\\n\\n'", "exit 0",
       cat({kLock, kGetCmd, kSetCmdOn}), cat({kUnlock, kSetCmdOff}),
       "using: lipc-set-prop com.lab126.powerd preventScreenSaver 1\n"
       "using: lipc-get-prop com.lab126.cmd wirelessEnable\n"
       "using: lipc-set-prop com.lab126.cmd wirelessEnable 1\n"
       "using: lipc-set-prop com.lab126.powerd preventScreenSaver 0\n"
       "using: lipc-set-prop com.lab126.cmd wirelessEnable 0\n"},
      {"an unreadable state leaves wifi on at exit", "echo junk; exit 3", "exit 0",
       cat({kLock, kGetCmd, kGetWifid, kSetCmdOn}), kUnlock,
       "using: lipc-set-prop com.lab126.powerd preventScreenSaver 1\n"
       "warning: could not read the current wifi state (exit status 3); wifi will be left on at "
       "exit\n"
       "using: lipc-set-prop com.lab126.cmd wirelessEnable 1\n"
       "using: lipc-set-prop com.lab126.powerd preventScreenSaver 0\n"},
      {"the second reader and setter are used when the first fail",
       "[ \"$1\" = com.lab126.wifid ] || exit 1; echo 0",
       "[ \"$1\" = com.lab126.cmd ] && exit 1; exit 0",
       cat({kLock, kGetCmd, kGetWifid, "lipc-set-prop com.lab126.cmd wirelessEnable 1\n",
            kSetWifidOn}),
       cat({kUnlock, "lipc-set-prop com.lab126.cmd wirelessEnable 0\n", kSetWifidOff}),
       "using: lipc-set-prop com.lab126.powerd preventScreenSaver 1\n"
       "using: lipc-get-prop com.lab126.wifid enable\n"
       "using: lipc-set-prop com.lab126.wifid enable 1\n"
       "using: lipc-set-prop com.lab126.powerd preventScreenSaver 0\n"
       "using: lipc-set-prop com.lab126.wifid enable 0\n"},
      {"wifi that cannot be forced on is not restored", "echo 0",
       "[ \"$2\" = wirelessEnable ] && exit 1; [ \"$2\" = enable ] && exit 2; exit 0",
       cat({kLock, kGetCmd, kSetCmdOn, kSetWifidOn}), kUnlock,
       "using: lipc-set-prop com.lab126.powerd preventScreenSaver 1\n"
       "using: lipc-get-prop com.lab126.cmd wirelessEnable\n"
       "warning: could not force wifi on (exit status 2)\n"
       "using: lipc-set-prop com.lab126.powerd preventScreenSaver 0\n"},
      {"a failed unlock warns and wifi is still restored", "echo 0",
       "[ \"$2 $3\" = 'preventScreenSaver 0' ] && exit 5; exit 0", cat({kLock, kGetCmd, kSetCmdOn}),
       cat({kUnlock, kSetCmdOff}),
       "using: lipc-set-prop com.lab126.powerd preventScreenSaver 1\n"
       "using: lipc-get-prop com.lab126.cmd wirelessEnable\n"
       "using: lipc-set-prop com.lab126.cmd wirelessEnable 1\n"
       "WARNING: power lock NOT released (exit status 5) - reboot the Kindle\n"
       "using: lipc-set-prop com.lab126.cmd wirelessEnable 0\n"},
      {"a failed restore warns with the state quoted", "echo 0",
       "case \"$2 $3\" in 'wirelessEnable 0'|'enable 0') exit 6;; esac; exit 0",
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
    Kindle kindle({.Probe = probe_.address(), .Out = out});
    auto st = kindle.Start(Context::Background());
    EXPECT_TRUE(st) << st.error().message();
    EXPECT_EQ(calls(), c.start_calls);
    kindle.Stop();
    kindle.Stop();
    EXPECT_EQ(calls(), c.stop_calls);
    EXPECT_EQ(readAll(out), c.output);
    std::fclose(out);
  }
}

TEST_F(KindleTest, AFailedPowerLockFailsStartAndLeavesNothingToUndo) {
  struct Case {
    const char* name;
    bool install;
    std::string want_calls, want_err;
  } cases[] = {
      {"the tool fails", true, kLock, "take power lock: exit status 7"},
      {"the tool is missing", false, "",
       "take power lock: exec: \"lipc-set-prop\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(bin_ + "/lipc-set-prop");
    if (c.install) tool("lipc-set-prop", "exit 7");
    tool("lipc-get-prop", "echo 0");
    Kindle kindle({.Probe = probe_.address(), .Out = out_});
    auto st = kindle.Start(Context::Background());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want_err);
    kindle.Stop();
    EXPECT_EQ(calls(), c.want_calls);
  }
  EXPECT_EQ(output(), "");
}

TEST_F(KindleTest, AStartThatTimesOutStillLetsStopRestoreTheDevice) {
  tools("0");
  ClosedPort closed(0, -1);
  kindle_.emplace(KindleOptions{.Probe = closed.address(), .OnlineTimeout = 1ms, .Out = out_});
  auto st = kindle_->Start(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "network did not come up within 1ms: dial tcp " +
                                      closed.address() + ": connection refused");
  EXPECT_EQ(st.error().Errno(), ECONNREFUSED);
  calls();
  kindle_->Stop();
  EXPECT_EQ(calls(), cat({kUnlock, kSetCmdOff}));
}

TEST_F(KindleTest, CancellingTheNetworkWaitFailsStartAndStopRestoresTheDevice) {
  tools("0");
  ClosedPort closed(0, -1);
  kindle_.emplace(KindleOptions{.Probe = closed.address(), .Out = out_});
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto st = kindle_->Start(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context canceled");
  EXPECT_TRUE(IsCanceled(st.error()));
  calls();
  kindle_->Stop();
  EXPECT_EQ(calls(), cat({kUnlock, kSetCmdOff}));
}

TEST_F(KindleTest, ReindexAnnouncesTheWorkingCommandOnce) {
  // dbus-send is missing: the second candidate does the work.
  tool("lipc-set-prop", "exit 0");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(kindle_->Reindex());
  const std::string rescan = "lipc-set-prop com.lab126.blanket.dbCmd dbCmd rescan\n";
  EXPECT_EQ(calls(), rescan + rescan + rescan);
  EXPECT_EQ(output(), "using: " + rescan);

  // Announced once also when several tasks re-index at the same time.
  tool("dbus-send", "exit 0");
  {
    std::vector<std::jthread> tasks;
    for (int i = 0; i < 4; ++i) tasks.emplace_back([this] { EXPECT_TRUE(kindle_->Reindex()); });
  }
  EXPECT_EQ(output(), "using: " + rescan +
                          "using: dbus-send --system --dest=com.lab126.Search /default "
                          "com.lab126.Search.rescan\n");
}

TEST_F(KindleTest, ReindexReturnsTheLastCandidatesError) {
  tool("dbus-send", "exit 3");
  tool("lipc-set-prop", "exit 4");
  auto st = kindle_->Reindex();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "exit status 4");
  EXPECT_EQ(calls(),
            "dbus-send --system --dest=com.lab126.Search /default com.lab126.Search.rescan\n"
            "lipc-set-prop com.lab126.blanket.dbCmd dbCmd rescan\n");

  std::filesystem::remove(bin_ + "/lipc-set-prop");
  st = kindle_->Reindex();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "exec: \"lipc-set-prop\": executable file not found in $PATH");
  EXPECT_EQ(output(), "");
}

TEST_F(KindleTest, EmptyCandidateListsFail) {
  auto st = kindle_->runFirst({});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no candidate commands configured");
  auto out = kindle_->runFirstOutput({});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "no candidate commands configured");
}

TEST_F(KindleTest, DirIsTheLibraryFolder) {
  EXPECT_EQ(kindle_->Dir("pdf"), "/mnt/us/documents");
  EXPECT_EQ(kindle_->Dir("epub"), "/mnt/us/opds-books");
  EXPECT_EQ(kindle_->Dir(""), "/mnt/us/opds-books");
}

TEST(KindleOnline, WaitsForAListenerThatOpensLate) {
  int port;
  {
    Listener reserve(0, -1);
    port = reserve.port();
  }
  std::unique_ptr<Listener> late;
  std::jthread opener([&] {
    std::this_thread::sleep_for(300ms);
    late = std::make_unique<Listener>(port);
  });
  Kindle kindle({.Probe = "127.0.0.1:" + std::to_string(port), .OnlineTimeout = 20s});
  auto st = kindle.WaitOnline(Context::Background());
  ASSERT_TRUE(st) << st.error().message();
  opener.join();
  ASSERT_TRUE(late && late->ok());
  // The probe connection was made and closed at once.
  int conn = accept(late->fd(), nullptr, nullptr);
  ASSERT_GE(conn, 0);
  char c;
  EXPECT_EQ(read(conn, &c, 1), 0);
  close(conn);
}

TEST(KindleOnline, GivesUpAfterTheTimeOut) {
  ClosedPort closed(0, -1);
  Kindle kindle({.Probe = closed.address(), .OnlineTimeout = 100ms});
  auto st = kindle.WaitOnline(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "network did not come up within 100ms: dial tcp " +
                                      closed.address() + ": connection refused");
  ASSERT_NE(st.error().cause(), nullptr);
  EXPECT_EQ(st.error().cause()->Errno(), ECONNREFUSED);
}

TEST(KindleOnline, AnAttemptWithoutAnswerTimesOut) {
  FullQueue silent;
  ASSERT_TRUE(silent.full());
  Kindle kindle({.Probe = silent.address(), .OnlineTimeout = 1ns});
  auto st = kindle.WaitOnline(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "network did not come up within 1ns: dial tcp " + silent.address() + ": i/o timeout");
}

TEST(KindleOnline, CancellationCutsShortAnAttemptWithoutAnswer) {
  FullQueue silent;
  ASSERT_TRUE(silent.full());
  Kindle kindle({.Probe = silent.address()});
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto begin = Clock::now();
  auto st = kindle.WaitOnline(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context canceled");
  // An attempt left to run would take its full 5 s.
  EXPECT_LT(Clock::now() - begin, 4s);
}

TEST(KindleOnline, AContextDeadlineEndsTheWait) {
  ClosedPort closed(0, -1);
  Kindle kindle({.Probe = closed.address()});
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  auto st = kindle.WaitOnline(ctx);
  cancel();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context deadline exceeded");
}

TEST(KindleOnline, AProbeWithoutPortIsReported) {
  Kindle kindle({.Probe = "127.0.0.1", .OnlineTimeout = 1ns});
  auto st = kindle.WaitOnline(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "network did not come up within 1ns: dial tcp 127.0.0.1: missing port in address");
}

}  // namespace
}  // namespace opds::device
