/*
 * Implements the cancellation contexts. Make builds a child: it takes the earlier of its own and
 * its parent's deadline, hooks a callback on the parent that cancels the child with the parent's
 * error, and arms a timer for the deadline on the given clock. Cancel sets the error once under
 * mu_, then, outside the lock, wakes the waiters, runs the callbacks it took out of the map, drops
 * the deadline timer and unhooks the child from its parent. The With* functions return the child
 * together with a cancel function that holds the child only weakly.
 */
#include "base/context.h"

#include "base/clock.h"

namespace opds {

Context::Context(Token, ContextPtr parent, std::optional<Clock::time_point> deadline)
    : parent_(std::move(parent)), deadline_(deadline) {}

Context::~Context() {
  // Unhooks from the parent as Cancel does, so a child dropped without being cancelled leaves no
  // callback behind on a longer-lived parent. An id of 0 means OnDone ran at once because the
  // parent was already done, so nothing was stored.
  if (parent_ && parent_callback_ != 0) parent_->RemoveCallback(parent_callback_);
}

ContextPtr Context::Background() {
  // Built once; no cancel function is ever made for it, so it is never done.
  static ContextPtr background = std::make_shared<Context>(Token{}, nullptr, std::nullopt);
  return background;
}

ContextPtr Context::Make(const ContextPtr& parent, std::optional<Clock::time_point> deadline,
                         TimeSource* clock) {
  // Example: the parent expires at now+30ms and the child asks for now+1h, so the child keeps
  // now+30ms. A child with no deadline of its own also takes the parent's.
  if (parent->deadline_ && (!deadline || *parent->deadline_ < *deadline)) {
    deadline = parent->deadline_;
  }
  auto ctx = std::make_shared<Context>(Token{}, parent, deadline);
  std::weak_ptr<Context> weak = ctx;
  // The child is held weakly, so the parent's map does not keep every child alive. parent_raw is
  // only used while the parent runs its own callbacks, so the parent is alive then.
  ctx->parent_callback_ = parent->OnDone([weak, parent_raw = parent.get()] {
    if (auto child = weak.lock()) {
      if (auto err = parent_raw->Err()) child->Cancel(*err);
    }
  });
  // Without a clock of its own a child keeps its parent's deadline, which
  // the parent's timer enforces.
  if (deadline && clock != nullptr) {
    const Clock::time_point now = clock->Now();
    // A deadline at or before now cancels the child here, with no timer, which is why a context
    // made with a past deadline is done at once.
    if (*deadline <= now) {
      ctx->Cancel(DeadlineExceededError());
    } else {
      std::unique_ptr<Timer> timer = clock->AfterFunc(*deadline - now, [weak] {
        if (auto c = weak.lock()) c->Cancel(DeadlineExceededError());
      });
      {
        std::lock_guard lock(ctx->mu_);
        // The timer is kept only while the context is not done: once Cancel has run, nothing would
        // ever take the timer back out to release it.
        if (!ctx->err_) ctx->deadline_timer_ = std::move(timer);
      }
      // Cancelled already (by the parent, or the timer itself): the timer
      // stops here, outside the lock that its function may be waiting for.
      timer.reset();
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
  // Already done: fn runs here, on the caller's thread and outside the lock, so it may call back
  // into this context. The 0 tells the caller that nothing was stored.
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

void Context::Cancel(const Error& err) {
  std::map<uint64_t, std::function<void()>> callbacks;
  std::unique_ptr<Timer> timer;  // stopped outside the lock, at the end
  {
    std::lock_guard lock(mu_);
    // The first cancel wins. Later ones, such as the parent's callback or the timer after an
    // explicit cancel, leave err_ as it is.
    if (err_) return;
    err_ = err;
    callbacks.swap(callbacks_);
    timer = std::move(deadline_timer_);
  }
  cv_.notify_all();
  // The callbacks run with the lock released, so one that cancels a child or removes a callback
  // here cannot deadlock. The timer is released last, as `timer` leaves scope, because Stop may
  // wait for the timer's own function, which takes mu_.
  for (auto& [id, fn] : callbacks) fn();
  // A done child no longer needs its parent's callback.
  if (parent_ && parent_callback_ != 0) {
    parent_->RemoveCallback(parent_callback_);
  }
}

std::pair<ContextPtr, std::function<void()>> WithCancel(const ContextPtr& parent) {
  ContextPtr ctx = Context::Make(parent, std::nullopt, nullptr);
  std::weak_ptr<Context> weak = ctx;
  // The cancel function holds the child weakly: it does not keep the child alive, and calling it
  // after the child is gone does nothing.
  return {ctx, [weak] {
            if (auto c = weak.lock()) c->Cancel(CanceledError());
          }};
}

std::pair<ContextPtr, std::function<void()>> WithDeadline(const ContextPtr& parent,
                                                          Clock::time_point deadline,
                                                          TimeSource& clock) {
  ContextPtr ctx = Context::Make(parent, deadline, &clock);
  std::weak_ptr<Context> weak = ctx;
  return {ctx, [weak] {
            if (auto c = weak.lock()) c->Cancel(CanceledError());
          }};
}

std::pair<ContextPtr, std::function<void()>> WithDeadline(const ContextPtr& parent,
                                                          Clock::time_point deadline) {
  return WithDeadline(parent, deadline, *SystemClock());
}

std::pair<ContextPtr, std::function<void()>> WithTimeout(const ContextPtr& parent,
                                                         Clock::duration timeout,
                                                         TimeSource& clock) {
  return WithDeadline(parent, clock.Now() + timeout, clock);
}

std::pair<ContextPtr, std::function<void()>> WithTimeout(const ContextPtr& parent,
                                                         Clock::duration timeout) {
  return WithTimeout(parent, timeout, *SystemClock());
}

}  // namespace opds
