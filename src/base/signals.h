#pragma once

#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "base/context.h"

namespace opds {

// While alive, SIGINT and SIGTERM do not end the process: the first one
// cancels the context it hands out, later ones do nothing more. The
// destructor restores the signal behaviour that was in place before.
// One at a time per process.
class SignalWatch {
 public:
  explicit SignalWatch(const ContextPtr& parent);
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  const ContextPtr& context() const { return ctx_; }

 private:
  ContextPtr ctx_;
  std::function<void()> cancel_;
  int pipe_[2] = {-1, -1};
  std::thread watcher_;
};

}  // namespace opds
