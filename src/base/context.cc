#include "base/context.h"

#include <thread>
#include <vector>

namespace opds {
namespace {

// One process-wide thread that expires deadline contexts, so that a deadline
// wakes whoever waits on the context without polling.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    // Leaked on purpose: contexts may expire during static destruction.
    static DeadlineTimer* timer = new DeadlineTimer;
    return *timer;
  }

  void Add(Clock::time_point at, std::weak_ptr<Context> ctx) {
    std::lock_guard lock(mu_);
    entries_.emplace(at, std::move(ctx));
    if (!started_) {
      started_ = true;
      std::thread([this] { Loop(); }).detach();
    }
    cv_.notify_one();
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      if (Clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      std::weak_ptr<Context> weak = std::move(first->second);
      entries_.erase(first);
      lock.unlock();
      if (auto ctx = weak.lock()) ctx->Cancel(DeadlineExceededError());
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<Context>> entries_;  // guarded by mu_
  bool started_ = false;                                              // guarded by mu_
};

}  // namespace

Context::Context(Token, ContextPtr parent, std::optional<Clock::time_point> deadline)
    : parent_(std::move(parent)), deadline_(deadline) {}

Context::~Context() {
  if (parent_ && parent_callback_ != 0) parent_->RemoveCallback(parent_callback_);
}

ContextPtr Context::Background() {
  static ContextPtr background = std::make_shared<Context>(Token{}, nullptr, std::nullopt);
  return background;
}

ContextPtr Context::Make(const ContextPtr& parent, std::optional<Clock::time_point> deadline) {
  if (parent->deadline_ && (!deadline || *parent->deadline_ < *deadline)) {
    deadline = parent->deadline_;
  }
  auto ctx = std::make_shared<Context>(Token{}, parent, deadline);
  std::weak_ptr<Context> weak = ctx;
  ctx->parent_callback_ = parent->OnDone([weak, parent_raw = parent.get()] {
    if (auto child = weak.lock()) {
      if (auto err = parent_raw->Err()) child->Cancel(*err);
    }
  });
  if (deadline) {
    if (*deadline <= Clock::now()) {
      ctx->Cancel(DeadlineExceededError());
    } else {
      DeadlineTimer::Get().Add(*deadline, weak);
    }
  }
  return ctx;
}

bool Context::Done() const {
  std::lock_guard lock(mu_);
  return err_.has_value();
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

Status Context::Check() const {
  std::lock_guard lock(mu_);
  if (err_) return Unexpected(*err_);
  return Ok();
}

uint64_t Context::OnDone(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!err_) {
      uint64_t id = next_id_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveCallback(uint64_t id) {
  std::lock_guard lock(mu_);
  callbacks_.erase(id);
}

void Context::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return err_.has_value(); });
}

bool Context::WaitUntil(Clock::time_point until) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, until, [this] { return err_.has_value(); });
}

Status Context::Sleep(Clock::duration d) const {
  if (WaitUntil(Clock::now() + d)) return Unexpected(*Err());
  return Ok();
}

void Context::Cancel(const Error& err) {
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (err_) return;
    err_ = err;
    callbacks.swap(callbacks_);
  }
  cv_.notify_all();
  for (auto& [id, fn] : callbacks) fn();
  // A done child no longer needs its parent's callback.
  if (parent_ && parent_callback_ != 0) {
    parent_->RemoveCallback(parent_callback_);
  }
}

std::pair<ContextPtr, std::function<void()>> WithCancel(const ContextPtr& parent) {
  ContextPtr ctx = Context::Make(parent, std::nullopt);
  std::weak_ptr<Context> weak = ctx;
  return {ctx, [weak] {
            if (auto c = weak.lock()) c->Cancel(CanceledError());
          }};
}

std::pair<ContextPtr, std::function<void()>> WithDeadline(const ContextPtr& parent,
                                                          Clock::time_point deadline) {
  ContextPtr ctx = Context::Make(parent, deadline);
  std::weak_ptr<Context> weak = ctx;
  return {ctx, [weak] {
            if (auto c = weak.lock()) c->Cancel(CanceledError());
          }};
}

std::pair<ContextPtr, std::function<void()>> WithTimeout(const ContextPtr& parent,
                                                         Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

}  // namespace opds
