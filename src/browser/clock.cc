#include "browser/clock.h"

#include <time.h>

#include <condition_variable>
#include <mutex>
#include <tuple>

namespace opds::browser {
namespace {

// Stop's promise (no run after it returns) kept with a flag and a count of
// runs under way, shared with the callback.
struct RunGate {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;  // guarded by mu
  bool running = false;  // guarded by mu
};

class ContextTimer : public Timer {
 public:
  ContextTimer(Clock::duration d, std::function<void()> fn) : gate_(std::make_shared<RunGate>()) {
    std::tie(ctx_, cancel_) = WithTimeout(Context::Background(), d);
    ctx_->OnDone([gate = gate_, fn = std::move(fn), ctx = std::weak_ptr<Context>(ctx_)] {
      auto c = ctx.lock();
      // Stop cancels the context: that is no expiry.
      if (!c || !c->Err() || !c->Err()->Is(ErrorKind::kDeadlineExceeded)) return;
      {
        std::lock_guard lock(gate->mu);
        if (gate->stopped) return;
        gate->running = true;
      }
      fn();
      std::lock_guard lock(gate->mu);
      gate->running = false;
      gate->cv.notify_all();
    });
  }
  ~ContextTimer() override { Stop(); }

  void Stop() override {
    {
      std::unique_lock lock(gate_->mu);
      gate_->stopped = true;
      gate_->cv.wait(lock, [&] { return !gate_->running; });
    }
    if (cancel_) cancel_();
  }

 private:
  std::shared_ptr<RunGate> gate_;
  ContextPtr ctx_;
  std::function<void()> cancel_;
};

class RealClock : public LoopClock {
 public:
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
    return std::make_unique<ContextTimer>(d, std::move(fn));
  }
};

}  // namespace

std::shared_ptr<LoopClock> systemClock() { return std::make_shared<RealClock>(); }

}  // namespace opds::browser
