/*
 * Drives the e-reader through shell commands and a TCP probe. Each action is a list of alternative
 * commands that runFirst hands to the runner in order until one succeeds, logging the first use of
 * each winning command. Start takes the power lock, records the wifi state and forces it on, then
 * WaitOnline repeats five-second dial attempts to the probe address with two-second pauses until
 * one connects or the timeout or the caller's context ends. Stop undoes the lock and the wifi
 * change from the state Start left in locked_, wifi_prior_ and wifi_changed_.
 */
#include "device/kindle.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>

#include "base/fd.h"
#include "base/strings.h"

namespace opds::device {

// Each Commands value is a list of alternatives; runFirst stops at the first that succeeds.
const Commands powerLockCmds = {
    {"lipc-set-prop", "com.lab126.powerd", "preventScreenSaver", "1"},
};
const Commands powerUnlockCmds = {
    {"lipc-set-prop", "com.lab126.powerd", "preventScreenSaver", "0"},
};
const Commands wifiGetCmds = {
    {"lipc-get-prop", "com.lab126.cmd", "wirelessEnable"},
    {"lipc-get-prop", "com.lab126.wifid", "enable"},
};
const Commands reindexCmds = {
    {"dbus-send", "--system", "--dest=com.lab126.Search", "/default", "com.lab126.Search.rescan"},
    {"lipc-set-prop", "com.lab126.blanket.dbCmd", "dbCmd", "rescan"},
};

// Stop passes the recorded prior state here to put wifi back.
Commands wifiSetCmds(const std::string& value) {
  return {
      {"lipc-set-prop", "com.lab126.cmd", "wirelessEnable", value},
      {"lipc-set-prop", "com.lab126.wifid", "enable", value},
  };
}

namespace {

constexpr auto kAttemptTimeout = std::chrono::seconds(5);
constexpr auto kRetryPause = std::chrono::seconds(2);

// Joined with single spaces and no quoting; the result is both the log text and the key in
// reported_.
std::string joinCommand(const Command& command) {
  std::string line;
  for (const auto& arg : command) {
    if (!line.empty()) line += ' ';
    line += arg;
  }
  return line;
}

// Waits for a non-blocking connect on fd to finish; fails with the
// cancellation error when wake_fd becomes readable first.
Status awaitConnect(int fd, int wake_fd, const std::string& address) {
  // No poll timeout of its own: the wait ends only through wake_fd or the socket. The wake
  // descriptor is checked first, so cancellation wins even when the connect finished at the same
  // moment.
  pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_fd, POLLIN, 0}};
  for (;;) {
    int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(SysError("dial tcp", address, errno));
    }
    if (fds[1].revents != 0) return Unexpected(CanceledError());
    int err = 0;
    socklen_t len = sizeof err;
    // SO_ERROR holds the connect's outcome; 0 means connected.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return Unexpected(SysError("dial tcp", address, err));
    return Ok();
  }
}

// One connection attempt to "host:port", closed at once when it succeeds.
// Each address the host resolves to is tried until wake_fd becomes readable
// (the attempt's time limit, or the caller's end).
Status dialOnce(const std::string& address, int wake_fd) {
  // rfind splits at the last colon, so "[::1]:443" gives host "[::1]", whose brackets are then
  // stripped to "::1".
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    return Unexpected(Errorf("dial tcp %s: missing port in address", address));
  }
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // An empty host passes a null node, which getaddrinfo resolves to the loopback addresses.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    // With EAI_SYSTEM the reason is in errno, not in gai_strerror.
    std::string why = rc == EAI_SYSTEM ? SysError("lookup", host, errno).message()
                                       : Sprintf("lookup %s: %s", host, gai_strerror(rc));
    return Unexpected(Errorf("dial tcp %s: %s", address, why));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, &freeaddrinfo);

  // Stays "no address" only when the lookup returned an empty list; otherwise it holds the error
  // of the last address tried.
  Status last = Unexpected(Errorf("dial tcp %s: no address", address));
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    // Non-blocking, so connect usually returns EINPROGRESS; the descriptor is closed at the end of
    // each iteration, success included.
    UniqueFd sock(
        socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (!sock.valid()) {
      last = Unexpected(SysError("dial tcp", address, errno));
      continue;
    }
    if (connect(sock.get(), ai->ai_addr, ai->ai_addrlen) == 0) return Ok();
    if (errno != EINPROGRESS) {
      last = Unexpected(SysError("dial tcp", address, errno));
      continue;
    }
    last = awaitConnect(sock.get(), wake_fd, address);
    // Success or cancellation ends the walk; any other failure moves on to the next address.
    if (last || last.error().Is(ErrorKind::kCanceled)) return last;
  }
  return last;
}

}  // namespace

// An empty probe, zero timeout, or missing runner or clock falls back to a default; a null Out
// makes WriteLineTo use standard output.
Kindle::Kindle(KindleOptions options)
    : probe_(options.Probe.empty() ? kDefaultProbe : std::move(options.Probe)),
      online_timeout_(options.OnlineTimeout == options.OnlineTimeout.zero()
                          ? kDefaultOnlineTimeout
                          : options.OnlineTimeout),
      out_(options.Out),
      runner_(options.runner ? std::move(options.runner) : SystemProcesses()),
      clock_(options.clk ? std::move(options.clk) : SystemClock()) {}

std::string Kindle::Dir(const std::string& format) { return DestinationDir(format); }

void Kindle::WriteLine(const std::string& line) { WriteLineTo(out_, line); }

// Each distinct command line is logged once per object; the lock covers only the set, and the
// logging happens outside it.
void Kindle::reportWinner(const Command& command) {
  std::string line = joinCommand(command);
  bool fresh;
  {
    std::lock_guard lock(mu_);
    fresh = reported_.insert(line).second;
  }
  if (fresh) Logf("using: %s", line);
}

// On failure, returns the error of the last candidate tried.
Status Kindle::runFirstImpl(const Commands& candidates, std::string* output) {
  if (candidates.empty()) return Unexpected(Error("no candidate commands configured"));
  Status last;
  for (const auto& command : candidates) {
    last = runner_->Run(command, output);
    if (last) {
      reportWinner(command);
      return Ok();
    }
  }
  return last;
}

Status Kindle::runFirst(const Commands& candidates) { return runFirstImpl(candidates, nullptr); }

Result<std::string> Kindle::runFirstOutput(const Commands& candidates) {
  std::string output;
  if (auto st = runFirstImpl(candidates, &output); !st) return Unexpected(st.error());
  return std::string(TrimSpace(output));
}

// The power lock comes first; when it fails, nothing else is changed and locked_ stays false. If
// the wifi state cannot be read, wifi_prior_ stays empty, wifi_changed_ is never set, and Stop
// leaves wifi alone. A prior of "0" sets wifi_changed_, so Stop writes "0" back. A failed
// WaitOnline leaves the lock held until Stop.
Status Kindle::Start(const ContextPtr& ctx) {
  if (auto st = runFirst(powerLockCmds); !st) {
    return Unexpected(Errorf("take power lock: %w", st.error()));
  }
  locked_ = true;

  if (auto state = runFirstOutput(wifiGetCmds); state) {
    wifi_prior_ = *state;
  } else {
    Logf("warning: could not read the current wifi state (%v); wifi will be left on at exit",
         state.error());
  }
  if (auto st = runFirst(wifiSetCmds("1")); !st) {
    Logf("warning: could not force wifi on (%v)", st.error());
  } else if (!wifi_prior_.empty() && wifi_prior_ != "1") {
    wifi_changed_ = true;
  }
  return WaitOnline(ctx);
}

// call_once: only the first Stop on an object does any work.
void Kindle::Stop() {
  std::call_once(stop_once_, [this] {
    if (locked_) {
      if (auto st = runFirst(powerUnlockCmds); !st) {
        Logf("WARNING: power lock NOT released (%v) - reboot the Kindle", st.error());
      }
      locked_ = false;
    }
    if (wifi_changed_) {
      if (auto st = runFirst(wifiSetCmds(wifi_prior_)); !st) {
        Logf("WARNING: wifi NOT restored to %q (%v)", wifi_prior_, st.error());
      }
      wifi_changed_ = false;
    }
  });
}

Status Kindle::Reindex() { return runFirst(reindexCmds); }

// timed_out is true when the attempt ended while the caller's ctx had not, so a cancellation
// caused by the five-second limit is reported as an i/o timeout instead.
Status Kindle::dialAttempt(const ContextPtr& ctx) {
  // The attempt's limit, or the caller's end, wakes the connection through
  // this descriptor.
  auto [attempt, cancel] = WithTimeout(ctx, kAttemptTimeout, *clock_);
  auto wake = DoneFd::Watch(attempt);
  // cancel is called on every path out of this method.
  if (!wake) {
    cancel();
    return Unexpected(wake.error());
  }
  Status st = dialOnce(probe_, wake->fd());
  const bool timed_out = !ctx->Done() && attempt->Done();
  cancel();
  if (!st && st.error().Is(ErrorKind::kCanceled) && timed_out)
    return Unexpected(Errorf("dial tcp %s: i/o timeout", probe_));
  return st;
}

// Each round dials for up to 5 s, then sleeps 2 s. The deadline is checked only after a failed
// attempt, so the last attempt can end up to 5 s past it. An end of ctx, during a dial or during
// the sleep, returns that error as is.
Status Kindle::WaitOnline(const ContextPtr& ctx) {
  const auto deadline = clock_->Now() + online_timeout_;
  for (;;) {
    Status attempt = dialAttempt(ctx);
    if (attempt) return Ok();
    if (auto err = ctx->Err()) return Unexpected(*err);
    if (clock_->Now() > deadline) {
      return Unexpected(Errorf("network did not come up within %s: %w",
                               FormatDuration(online_timeout_), attempt.error()));
    }
    if (auto st = clock_->Sleep(ctx, kRetryPause); !st) return st;
  }
}

}  // namespace opds::device
