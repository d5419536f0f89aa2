/*
 * Turns SIGINT and SIGTERM into a context cancellation through a self-pipe. The handler writes the
 * signal number to the write end published in g_write_fd, and a watcher thread cancels the derived
 * context on the first nonzero byte. The destructor restores the saved handlers, unpublishes the
 * fd, sends the 0 stop byte and joins the thread, then closes both ends and cancels.
 */
#include "base/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/format.h"

namespace opds {
namespace {

std::atomic<int> g_write_fd{-1};
struct sigaction g_old_int, g_old_term;

// Only async-signal-safe work here: pass the signal number to the watcher.
void OnSignal(int sig) {
  // write can change errno, so it is put back for the interrupted code.
  int saved = errno;
  int fd = g_write_fd.load();
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(sig);
    ssize_t ignored = write(fd, &b, 1);
    (void)ignored;
  }
  errno = saved;
}

}  // namespace

SignalWatch::SignalWatch(const ContextPtr& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
  if (pipe2(pipe_, O_CLOEXEC) != 0) return;  // no watch: signals keep their default
  // Non-blocking, so the handler never stalls on a full pipe; that byte is then simply lost.
  fcntl(pipe_[1], F_SETFL, O_NONBLOCK);
  g_write_fd.store(pipe_[1]);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, &g_old_int);
  sigaction(SIGTERM, &sa, &g_old_term);
  int read_fd = pipe_[0];
  watcher_ = std::thread([read_fd, ctx = ctx_] {
    unsigned char b;
    bool cancelled = false;
    for (;;) {
      ssize_t n = read(read_fd, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == 0) return;  // 0 is the stop byte from the destructor
      if (!cancelled) {
        cancelled = true;
        ctx->Cancel(CanceledError());
      }
    }
  });
}

SignalWatch::~SignalWatch() {
  if (watcher_.joinable()) {
    sigaction(SIGINT, &g_old_int, nullptr);
    sigaction(SIGTERM, &g_old_term, nullptr);
    g_write_fd.store(-1);
    unsigned char stop = 0;
    ssize_t ignored = write(pipe_[1], &stop, 1);
    (void)ignored;
    watcher_.join();
  }
  if (pipe_[0] >= 0) close(pipe_[0]);
  if (pipe_[1] >= 0) close(pipe_[1]);
  cancel_();
}

}  // namespace opds
