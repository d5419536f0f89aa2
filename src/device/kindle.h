#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/process.h"
#include "device/device.h"

namespace opds::device {

// One command line: the tool (found through PATH) and its arguments.
using Command = std::vector<std::string>;
// Candidate commands for one step, in order of trial.
using Commands = std::vector<Command>;

// The e-reader's service commands.
extern const Commands powerLockCmds;
extern const Commands powerUnlockCmds;
extern const Commands wifiGetCmds;
extern const Commands reindexCmds;
// The commands that set wifi to `value` ("1" on, or a state read earlier).
Commands wifiSetCmds(const std::string& value);

// Google Public DNS over TCP. A numeric address, so that the probe needs no
// name lookup (which would itself need the network), and an anycast service
// that answers TCP on port 53 from nearly every network. 1.1.1.1 was passed
// over because some routers and captive portals use it as a private address.
inline constexpr const char* kDefaultProbe = "8.8.8.8:53";
inline constexpr std::chrono::seconds kDefaultOnlineTimeout{45};

// How a Kindle is set up; zero values mean the defaults.
struct KindleOptions {
  // "host:port" of the connectivity probe; empty means kDefaultProbe.
  std::string Probe;
  // How long WaitOnline keeps trying; zero means kDefaultOnlineTimeout.
  std::chrono::nanoseconds OnlineTimeout{0};
  // Where progress lines go; null means standard output. Not owned.
  std::FILE* Out = nullptr;
  // Runs the e-reader's tools; null means SystemProcesses().
  std::shared_ptr<ProcessRunner> runner;
  // Times the network wait; null means SystemClock().
  std::shared_ptr<TimeSource> clk;
};

// The Device on the e-reader: keeps it awake and its wifi on around network
// work, and asks its library to rescan, all through the e-reader's own
// command-line tools. Start and Stop are called from one task in sequence;
// Reindex, Logf and the announcements may come from any task.
class Kindle : public Device {
 public:
  explicit Kindle(KindleOptions options = {});
  Kindle(const Kindle&) = delete;
  Kindle& operator=(const Kindle&) = delete;

  // DestinationDir(format): the e-reader's library folders.
  std::string Dir(const std::string& format) override;
  // The extension's own folder, which the library does not index.
  std::string StateDir() override { return kExtensionDir; }
  // The e-reader's storage, which holds both book folders.
  std::string LibraryRoot() override { return "/mnt/us"; }
  // Writes line and a line feed to the output (WriteLineTo).
  void WriteLine(const std::string& line) override;
  // Asks the library to rescan; the last candidate's error when all fail.
  [[nodiscard]] Status Reindex() override;
  // Takes the power lock ("take power lock: %w" when that fails), forces
  // wifi on (remembering its state; failures only warn) and waits until
  // the network answers (WaitOnline's error). Call Stop afterwards in
  // every case.
  [[nodiscard]] Status Start(const ContextPtr& ctx) override;
  // Releases the power lock and restores wifi, warning through Logf when
  // either fails. Only the first call does anything.
  void Stop() override;

  // Returns once a TCP connection to the probe succeeds: attempts of at most
  // 5 s, 2 s apart, until the online time-out has passed ("network did not come
  // up within %s: %w") or ctx is done (ctx's error, also mid-attempt). Every
  // limit and pause is timed on the clock of the options.
  [[nodiscard]] Status WaitOnline(const ContextPtr& ctx);

  // Runs the candidates in order until one exits with status 0 and
  // announces it; the last candidate's error when all fail, "no candidate
  // commands configured" for an empty list.
  [[nodiscard]] Status runFirst(const Commands& candidates);
  // As runFirst, returning the winner's standard output trimmed of white
  // space at both ends.
  [[nodiscard]] Result<std::string> runFirstOutput(const Commands& candidates);
  // Logs "using: LINE" the first time a command line is seen to work.
  void reportWinner(const Command& command);

 private:
  Status runFirstImpl(const Commands& candidates, std::string* output);
  // One connection attempt to the probe, of at most 5 s on the clock.
  Status dialAttempt(const ContextPtr& ctx);

  const std::string probe_;
  const std::chrono::nanoseconds online_timeout_;
  std::FILE* const out_;
  const std::shared_ptr<ProcessRunner> runner_;
  const std::shared_ptr<TimeSource> clock_;

  bool locked_ = false;        // written by Start, read by Stop
  std::string wifi_prior_;     // wifi state before Start; empty when unread
  bool wifi_changed_ = false;  // Stop must restore wifi_prior_
  std::once_flag stop_once_;

  std::mutex mu_;
  std::set<std::string> reported_;  // guarded by mu_
};

}  // namespace opds::device
