/*
 * Starts external programs without a shell. LookPath resolves a bare name through PATH; RunProcess
 * checks the file can run, spawns it with standard input and error on /dev/null and standard
 * output on /dev/null or a pipe, reads the pipe to its end, then waits and turns the wait status
 * into an error. SystemProcesses hands out one shared ChildProcesses runner that forwards to
 * RunProcess.
 */
#include "base/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/fd.h"
#include "base/format.h"
#include "base/strings.h"

// Passed to posix_spawn, so the child gets this process's environment.
extern char** environ;

namespace opds {

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path_env = std::getenv("PATH");
  std::string path = path_env ? path_env : "";
  size_t start = 0;
  // The <= lets an empty last entry (after a final ':') be tried; an empty or unset PATH tries
  // only ./NAME. With PATH "/bin:", /bin/NAME then ./NAME are tried.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    // An empty entry means the current folder.
    std::string candidate = end > start ? path.substr(start, end - start) : std::string(1, '.');
    candidate.append(1, '/').append(name);
    if (IsExecutableFile(candidate)) return candidate;
    start = end + 1;
  }
  return Unexpected(Errorf("exec: %q: executable file not found in $PATH", name));
}

Status RunProcess(const std::vector<std::string>& argv, std::string* output) {
  if (argv.empty()) return Unexpected(Error("exec: no command"));
  auto path = LookPath(argv[0]);
  if (!path) return Unexpected(path.error());

  // Say why a program cannot start before trying: the exec error a spawned
  // child reports is not available everywhere (user-mode emulators give a
  // bare exit status 127).
  if (access(path->c_str(), X_OK) != 0) return Unexpected(SysError("fork/exec", *path, errno));
  struct stat st {};
  // access accepts a searchable folder, so a file that is not regular is reported here as EACCES.
  if (stat(path->c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return Unexpected(SysError("fork/exec", *path, EACCES));
  }

  UniqueFd out_pipe_read, out_pipe_write;
  if (output != nullptr) {
    int p[2];
    // Close-on-exec keeps both ends out of spawned programs; the dup2 onto descriptor 1 gives the
    // child a copy without that flag.
    if (pipe2(p, O_CLOEXEC) != 0) return Unexpected(SysError("pipe", "", errno));
    out_pipe_read.reset(p[0]);
    out_pipe_write.reset(p[1]);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (output != nullptr) {
    posix_spawn_file_actions_adddup2(&actions, out_pipe_write.get(), 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawn returns its error number rather than setting errno.
  int rc = posix_spawn(&pid, path->c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Unexpected(SysError("fork/exec", *path, rc));

  if (output != nullptr) {
    // Closing the parent's write end lets read see end of file once the child's copy closes; the
    // pipe is drained before waitpid, so a child that fills it is not left blocked.
    out_pipe_write.reset();
    output->clear();
    char buf[4096];
    for (;;) {
      ssize_t n = read(out_pipe_read.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      output->append(buf, static_cast<size_t>(n));
    }
  }

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Unexpected(SysError("wait", *path, errno));
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return Ok();
    return Unexpected(Errorf("exit status %d", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    // strsignal's text with its first letter lowered; for SIGKILL this gives signal: killed, as
    // the tests expect.
    std::string name = strsignal(WTERMSIG(status));
    if (!name.empty()) name[0] = AsciiLower(name[0]);
    return Unexpected(Errorf("signal: %s", name));
  }
  return Unexpected(Error("exit status unknown"));
}

namespace {

class ChildProcesses : public ProcessRunner {
 public:
  Status Run(const std::vector<std::string>& argv, std::string* output) override {
    return RunProcess(argv, output);
  }
};

}  // namespace

const std::shared_ptr<ProcessRunner>& SystemProcesses() {
  // Allocated once and never deleted, so the returned reference stays valid even during static
  // destruction.
  static const auto* runner =
      new std::shared_ptr<ProcessRunner>(std::make_shared<ChildProcesses>());
  return *runner;
}

}  // namespace opds
