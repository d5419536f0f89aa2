#include "base/clock.h"

#include <time.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace opds {
namespace {

// One process-wide thread that runs the real clock's timers, so that a
// deadline wakes whoever waits on it without polling.
class TimerThread {
 public:
  struct Entry {
    std::function<void()> fn;
    // Both guarded by the thread's mu_.
    std::optional<std::multimap<Clock::time_point, std::shared_ptr<Entry>>::iterator> queued;
    bool running = false;
  };

  static TimerThread& Get() {
    // Leaked on purpose: timers may fire or stop during static destruction.
    static TimerThread* timers = new TimerThread;
    return *timers;
  }

  std::shared_ptr<Entry> Add(Clock::time_point at, std::function<void()> fn) {
    auto e = std::make_shared<Entry>();
    e->fn = std::move(fn);
    std::lock_guard lock(mu_);
    e->queued = entries_.emplace(at, e);
    if (!started_) {
      started_ = true;
      std::thread([this] { Loop(); }).detach();
    }
    cv_.notify_one();
    return e;
  }

  void Stop(const std::shared_ptr<Entry>& e) {
    std::unique_lock lock(mu_);
    if (e->queued) {
      entries_.erase(*e->queued);
      e->queued.reset();
    }
    // A timer's own function may stop it (a context cancelled by its
    // deadline lets go of its timer): waiting there would never end.
    if (std::this_thread::get_id() == thread_) return;
    ran_.wait(lock, [&] { return !e->running; });
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    thread_ = std::this_thread::get_id();
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      if (Clock::now() < first->first) {
        // A copy: the entry may be removed while the wait lets go of mu_.
        const Clock::time_point due = first->first;
        cv_.wait_until(lock, due);
        continue;
      }
      std::shared_ptr<Entry> e = std::move(first->second);
      entries_.erase(first);
      e->queued.reset();
      e->running = true;
      lock.unlock();
      e->fn();
      lock.lock();
      e->running = false;
      ran_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;                                        // new entries
  std::condition_variable ran_;                                       // a function has returned
  std::multimap<Clock::time_point, std::shared_ptr<Entry>> entries_;  // guarded by mu_
  bool started_ = false;                                              // guarded by mu_
  std::thread::id thread_;                                            // guarded by mu_
};

class RealTimer : public Timer {
 public:
  explicit RealTimer(std::shared_ptr<TimerThread::Entry> e) : e_(std::move(e)) {}
  ~RealTimer() override { Stop(); }
  void Stop() override { TimerThread::Get().Stop(e_); }

 private:
  std::shared_ptr<TimerThread::Entry> e_;
};

class RealClock : public TimeSource {
 public:
  Clock::time_point Now() override { return Clock::now(); }
  int64_t WallNowUs() override {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  int64_t MonoNowUs() override {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1000000 + t.tv_nsec / 1000;
  }
  std::unique_ptr<Timer> AfterFunc(Clock::duration d, std::function<void()> fn) override {
    return std::make_unique<RealTimer>(TimerThread::Get().Add(Clock::now() + d, std::move(fn)));
  }
  Status WaitUntil(const ContextPtr& ctx, Clock::time_point until) override {
    if (ctx->WaitUntil(until)) return Unexpected(*ctx->Err());
    return Ok();
  }
};

}  // namespace

Status TimeSource::WaitUntil(const ContextPtr& ctx, Clock::time_point until) {
  // Shared with the timer and the context's callback, which may run on
  // other threads after this returns.
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;  // guarded by mu
    void Set() {
      std::lock_guard lock(mu);
      woken = true;
      cv.notify_all();
    }
  };
  if (Now() >= until) return ctx->Check();
  auto wake = std::make_shared<Wake>();
  DoneCallback on_done(ctx, [wake] { wake->Set(); });
  auto timer = AfterFunc(until - Now(), [wake] { wake->Set(); });
  {
    std::unique_lock lock(wake->mu);
    wake->cv.wait(lock, [&] { return wake->woken; });
  }
  if (auto err = ctx->Err()) return Unexpected(*err);
  return Ok();
}

const std::shared_ptr<TimeSource>& SystemClock() {
  static const auto* clock = new std::shared_ptr<TimeSource>(std::make_shared<RealClock>());
  return *clock;
}

}  // namespace opds
