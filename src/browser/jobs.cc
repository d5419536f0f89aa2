#include "browser/jobs.h"

#include <utility>
#include <vector>

namespace opds::browser {

Jobs::~Jobs() { WaitAll(*SystemClock(), kTeardownBound); }

void Jobs::Start(std::function<void()> fn) {
  reap();
  auto t = std::make_shared<Task>();
  std::lock_guard lock(sig_->mu);
  // The thread starts under the lock, so it cannot mark itself ended
  // before it is in the list.
  t->thread = std::thread([sig = sig_, t, fn = std::move(fn)] {
    fn();
    std::lock_guard done(sig->mu);
    t->ended = true;
    sig->cv.notify_all();
  });
  tasks_.push_back(std::move(t));
}

void Jobs::reap() {
  std::vector<std::shared_ptr<Task>> ended;
  {
    std::lock_guard lock(sig_->mu);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if ((*it)->ended) {
        ended.push_back(std::move(*it));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : ended) t->thread.join();
}

size_t Jobs::WaitAll(TimeSource& clock, Clock::duration bound) {
  bool passed = false;  // guarded by sig_->mu
  auto timer = clock.AfterFunc(bound, [this, &passed] {
    std::lock_guard lock(sig_->mu);
    passed = true;
    sig_->cv.notify_all();
  });
  {
    std::unique_lock lock(sig_->mu);
    sig_->cv.wait(lock, [&] {
      if (passed) return true;
      for (const auto& t : tasks_) {
        if (!t->ended) return false;
      }
      return true;
    });
  }
  // Before `passed` goes: no run of the timer after this.
  timer->Stop();
  reap();
  std::lock_guard lock(sig_->mu);
  size_t left = tasks_.size();
  // Overrunning tasks finish on their own, holding their own records.
  for (auto& t : tasks_) t->thread.detach();
  tasks_.clear();
  return left;
}

size_t Jobs::Running() const {
  std::lock_guard lock(sig_->mu);
  size_t n = 0;
  for (const auto& t : tasks_) n += t->ended ? 0 : 1;
  return n;
}

}  // namespace opds::browser
