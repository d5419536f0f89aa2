#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/clock.h"

namespace opds::browser {

// The browser's background tasks (the next-page fetch, cover batches), each
// on a thread of its own, so that the way out can wait for them. A task
// must hold what it uses by shared ownership or through references that
// outlive the browser (the HTTP clients): one that overruns the bounded
// wait is left to finish on its own.
class Jobs {
 public:
  Jobs() = default;
  // WaitAll(*SystemClock(), kTeardownBound).
  ~Jobs();
  Jobs(const Jobs&) = delete;
  Jobs& operator=(const Jobs&) = delete;

  // How long the way out waits for cancelled tasks to end.
  static constexpr std::chrono::seconds kTeardownBound{2};

  // Runs fn on a new thread. Loop thread only.
  void Start(std::function<void()> fn);
  // Waits until every task has ended or `bound` has passed on `clock`,
  // joins the ended ones and lets the rest go; how many were still running.
  // Loop thread only.
  size_t WaitAll(TimeSource& clock, Clock::duration bound);
  // Tasks still running. Any thread.
  size_t Running() const;

 private:
  struct Task {
    std::thread thread;
    bool ended = false;  // guarded by Signal::mu
  };
  // Shared with the threads, which may outlive this object.
  struct Signal {
    std::mutex mu;
    std::condition_variable cv;
  };
  // Joins the tasks that have ended. Called with the lock not held.
  void reap();

  std::shared_ptr<Signal> sig_ = std::make_shared<Signal>();
  std::list<std::shared_ptr<Task>> tasks_;  // guarded by sig_->mu
};

}  // namespace opds::browser
