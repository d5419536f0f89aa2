#include "device/kindle.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>

#include "base/fd.h"
#include "base/process.h"
#include "base/strings.h"

namespace opds::device {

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

Commands wifiSetCmds(const std::string& value) {
  return {
      {"lipc-set-prop", "com.lab126.cmd", "wirelessEnable", value},
      {"lipc-set-prop", "com.lab126.wifid", "enable", value},
  };
}

namespace {

constexpr auto kAttemptTimeout = std::chrono::seconds(5);
constexpr auto kRetryPause = std::chrono::seconds(2);

std::string joinCommand(const Command& command) {
  std::string line;
  for (const auto& arg : command) {
    if (!line.empty()) line += ' ';
    line += arg;
  }
  return line;
}

// Waits for a non-blocking connect on fd to finish, at most until deadline,
// and wakes early when wake_fd becomes readable.
Status awaitConnect(int fd, int wake_fd, const std::string& address, Clock::time_point deadline) {
  pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_fd, POLLIN, 0}};
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Unexpected(Errorf("dial tcp %s: i/o timeout", address));
    int n = poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(SysError("dial tcp", address, errno));
    }
    if (n == 0) continue;  // the time check above reports the time-out
    if (fds[1].revents != 0) return Unexpected(CanceledError());
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return Unexpected(SysError("dial tcp", address, err));
    return Ok();
  }
}

// One connection attempt to "host:port", closed at once when it succeeds.
// Each address the host resolves to is tried within the same time limit.
Status dialOnce(const std::string& address, int wake_fd, Clock::duration limit) {
  auto deadline = Clock::now() + limit;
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
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? SysError("lookup", host, errno).message()
                                       : Sprintf("lookup %s: %s", host, gai_strerror(rc));
    return Unexpected(Errorf("dial tcp %s: %s", address, why));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, &freeaddrinfo);

  Status last = Unexpected(Errorf("dial tcp %s: no address", address));
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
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
    last = awaitConnect(sock.get(), wake_fd, address, deadline);
    if (last || last.error().Is(ErrorKind::kCanceled) || Clock::now() >= deadline) return last;
  }
  return last;
}

}  // namespace

Kindle::Kindle(KindleOptions options)
    : probe_(options.Probe.empty() ? kDefaultProbe : std::move(options.Probe)),
      online_timeout_(options.OnlineTimeout == options.OnlineTimeout.zero()
                          ? kDefaultOnlineTimeout
                          : options.OnlineTimeout),
      out_(options.Out) {}

std::string Kindle::Dir(const std::string& format) { return DestinationDir(format); }

void Kindle::WriteLine(const std::string& line) { WriteLineTo(out_, line); }

void Kindle::reportWinner(const Command& command) {
  std::string line = joinCommand(command);
  bool fresh;
  {
    std::lock_guard lock(mu_);
    fresh = reported_.insert(line).second;
  }
  if (fresh) Logf("using: %s", line);
}

Status Kindle::runFirstImpl(const Commands& candidates, std::string* output) {
  if (candidates.empty()) return Unexpected(Error("no candidate commands configured"));
  Status last;
  for (const auto& command : candidates) {
    last = RunProcess(command, output);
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

Status Kindle::WaitOnline(const ContextPtr& ctx) {
  auto deadline = Clock::now() + online_timeout_;
  // The context's end wakes a connection attempt through this descriptor.
  auto wake = DoneFd::Watch(ctx);
  if (!wake) return Unexpected(wake.error());

  for (;;) {
    Status attempt = dialOnce(probe_, wake->fd(), kAttemptTimeout);
    if (attempt) return Ok();
    if (auto err = ctx->Err()) return Unexpected(*err);
    if (Clock::now() > deadline) {
      return Unexpected(Errorf("network did not come up within %s: %w",
                               FormatDuration(online_timeout_), attempt.error()));
    }
    if (ctx->WaitUntil(Clock::now() + kRetryPause)) return Unexpected(*ctx->Err());
  }
}

}  // namespace opds::device
