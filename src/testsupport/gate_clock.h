#pragma once

// A manual clock for the politeness gate: a wait moves time on to its end at
// once (and is recorded), or, when held, lasts until the context is done.

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <vector>

#include "net/gate.h"

namespace opds::testing {

class ManualGateClock : public http::GateClock {
 public:
  // 2026-12-16 12:00:00 UTC on the wall clock.
  static constexpr std::time_t kWallStart = 1797422400;

  Clock::time_point Now() override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }
  std::time_t WallNow() override {
    std::lock_guard<std::mutex> lock(mu_);
    return kWallStart + std::chrono::duration_cast<std::chrono::seconds>(now_ - start_).count();
  }
  Status WaitUntil(const ContextPtr& ctx, Clock::time_point until) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(until - now_));
    }
    if (hold_) {
      ctx->Wait();
      return Unexpected(*ctx->Err());
    }
    if (auto err = ctx->Err()) return Unexpected(*err);
    std::lock_guard<std::mutex> lock(mu_);
    if (until > now_) now_ = until;
    return Ok();
  }

  // Waits end only when their context is done.
  void Hold() { hold_ = true; }
  void Advance(Clock::duration d) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += d;
  }
  // The length of every wait asked for so far.
  std::vector<std::chrono::milliseconds> Waits() {
    std::lock_guard<std::mutex> lock(mu_);
    return waits_;
  }

 private:
  std::mutex mu_;
  const Clock::time_point start_ = Clock::time_point() + std::chrono::hours(1000);
  Clock::time_point now_ = start_;                // guarded by mu_
  std::vector<std::chrono::milliseconds> waits_;  // guarded by mu_
  std::atomic<bool> hold_{false};
};

}  // namespace opds::testing
