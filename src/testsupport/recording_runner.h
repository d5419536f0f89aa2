#pragma once

// A process runner for tests: records every command line and answers with
// what the test says, so that no test needs stand-in programs on PATH.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/process.h"

namespace opds::testing {

using Argv = std::vector<std::string>;

// Records each command line (program first) in order and answers through
// the handler: its status is the run's, and what it writes to *output (when
// the caller captures output) is the program's standard output. Without a
// handler every run succeeds with no output. Every member may be called from
// any thread.
class RecordingRunner : public ProcessRunner {
 public:
  using Handler = std::function<Status(const Argv& argv, std::string* output)>;

  RecordingRunner() = default;
  explicit RecordingRunner(Handler handler) : handler_(std::move(handler)) {}

  Status Run(const Argv& argv, std::string* output) override;

  // Replaces the handler for later runs.
  void Answer(Handler handler);
  // The command lines run so far.
  std::vector<Argv> Runs() const;
  void Reset();
  // Blocks until pred holds for the command lines so far; false after a
  // minute (so that a program that ended early fails its test instead of
  // hanging it).
  bool WaitFor(const std::function<bool(const std::vector<Argv>&)>& pred) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Handler handler_;         // guarded by mu_
  std::vector<Argv> runs_;  // guarded by mu_
};

// A runner that hands fn the arguments after the program (what a test of
// one tool's command lines compares) and returns its status.
std::shared_ptr<ProcessRunner> ArgsRunner(std::function<Status(const Argv& args)> fn);

}  // namespace opds::testing
