#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/error.h"

namespace opds {

class Context;
class TimeSource;
class Timer;
using ContextPtr = std::shared_ptr<Context>;
using Clock = std::chrono::steady_clock;

// A cancellation context: done once cancelled, once its deadline passes, or
// once its parent is done; it then stays done with the same error. Every
// member may be called from any thread.
class Context : public std::enable_shared_from_this<Context> {
 public:
  // The root: never done.
  static ContextPtr Background();

  bool Done() const;
  // Canceled or deadline-exceeded once done; nullopt before.
  std::optional<Error> Err() const;
  // Err() as a Status, for early returns: `if (auto s = ctx->Check(); !s) return s;`
  Status Check() const;
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // Runs fn once when the context becomes done, on the thread that makes it
  // done (at once, on this thread, when it already is). fn must not block.
  // Returns an id for RemoveCallback.
  uint64_t OnDone(std::function<void()> fn);
  // Forgets a callback that has not run yet.
  void RemoveCallback(uint64_t id);

  // Blocks until done.
  void Wait() const;
  // Blocks until done or until `until` on the steady clock; true when done.
  // (TimeSource::WaitUntil waits on any clock.)
  bool WaitUntil(Clock::time_point until) const;

  // Makes the context done with err (first call wins). Used by the cancel
  // functions and by the signal watch.
  void Cancel(const Error& err);

  ~Context();

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

 private:
  struct Token {};

 public:
  Context(Token, ContextPtr parent, std::optional<Clock::time_point> deadline);

 private:
  friend std::pair<ContextPtr, std::function<void()>> WithDeadline(const ContextPtr&,
                                                                   Clock::time_point, TimeSource&);
  friend std::pair<ContextPtr, std::function<void()>> WithCancel(const ContextPtr&);

  static ContextPtr Make(const ContextPtr& parent, std::optional<Clock::time_point> deadline,
                         TimeSource* clock);

  ContextPtr parent_;
  std::atomic<uint64_t> parent_callback_{0};
  std::optional<Clock::time_point> deadline_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<Error> err_;                             // guarded by mu_
  uint64_t next_id_ = 1;                                 // guarded by mu_
  std::map<uint64_t, std::function<void()>> callbacks_;  // guarded by mu_
  std::unique_ptr<Timer> deadline_timer_;                // guarded by mu_
};

// Runs fn once ctx is done, as OnDone does, for as long as this object
// lives. The callback may still be running on another thread when the
// destructor returns, so fn must share ownership of what it touches.
class DoneCallback {
 public:
  DoneCallback(ContextPtr ctx, std::function<void()> fn)
      : ctx_(std::move(ctx)), id_(ctx_->OnDone(std::move(fn))) {}
  ~DoneCallback() { ctx_->RemoveCallback(id_); }
  DoneCallback(const DoneCallback&) = delete;
  DoneCallback& operator=(const DoneCallback&) = delete;

 private:
  ContextPtr ctx_;
  uint64_t id_;
};

// A child context and the function that cancels it (with "context canceled").
// Call the function when done with the child: it releases the child's hold
// on its parent.
std::pair<ContextPtr, std::function<void()>> WithCancel(const ContextPtr& parent);
// As WithCancel, and done with "context deadline exceeded" at `deadline`
// on `clock` (or at the parent's deadline if that is earlier; a tree of
// contexts keeps to one clock). Without a clock: SystemClock().
std::pair<ContextPtr, std::function<void()>> WithDeadline(const ContextPtr& parent,
                                                          Clock::time_point deadline,
                                                          TimeSource& clock);
std::pair<ContextPtr, std::function<void()>> WithDeadline(const ContextPtr& parent,
                                                          Clock::time_point deadline);
// WithDeadline at clock.Now() + timeout.
std::pair<ContextPtr, std::function<void()>> WithTimeout(const ContextPtr& parent,
                                                         Clock::duration timeout,
                                                         TimeSource& clock);
std::pair<ContextPtr, std::function<void()>> WithTimeout(const ContextPtr& parent,
                                                         Clock::duration timeout);

}  // namespace opds
