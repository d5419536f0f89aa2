#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace opds {

// True when path names a regular file with an execute bit set.
bool IsExecutableFile(const std::string& path);

// The file a program name stands for: a name with a '/' as it is, any other
// name through the executable search path (PATH). Fails with
// `exec: "NAME": executable file not found in $PATH`.
[[nodiscard]] Result<std::string> LookPath(const std::string& name);

// Runs argv[0] (found with LookPath) with argv as its arguments, no shell,
// standard input and error on /dev/null, standard output on /dev/null or,
// when `output` is not null, captured into *output. Waits for the end.
// Exit status 0 is success; otherwise "exit status N" or "signal: NAME"; a
// program that cannot start gives LookPath's error or "fork/exec PATH: ...".
[[nodiscard]] Status RunProcess(const std::vector<std::string>& argv,
                                std::string* output = nullptr);

// Runs programs and waits for them: the seam through which the program
// starts every external tool (fbink, the e-reader's service commands).
// Tests give a recording runner (testsupport/recording_runner.h).
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // As RunProcess: argv[0] is the program, output (when not null) takes its
  // standard output; exit status 0 is success. May be called from any
  // thread.
  [[nodiscard]] virtual Status Run(const std::vector<std::string>& argv, std::string* output) = 0;
};

// The real runner: RunProcess. Lives as long as the process.
const std::shared_ptr<ProcessRunner>& SystemProcesses();

}  // namespace opds
