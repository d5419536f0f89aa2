#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace opds {

// Owns a file descriptor and closes it when destroyed. Move-only; -1 owns
// nothing.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the owned descriptor, ignoring what close says, and takes fd.
  void reset(int fd = -1);
  // Closes now: 0, or the errno of a failed close (which can mean lost
  // writes, so writers ask). Owns nothing afterwards.
  int Close();

 private:
  int fd_ = -1;
};

// Writes all of data to fd, going on after short writes and EINTR: 0, or
// the errno of the failed write (what was written before it stays).
int WriteAll(int fd, std::string_view data);

// WriteAll at offset, without moving fd's own position.
int WriteAllAt(int fd, std::string_view data, int64_t offset);

// A descriptor that becomes readable once a context is done, so that a
// poll(2) on other descriptors wakes for cancellation too. Not for threads
// to share: one waiter polls it.
class DoneFd {
 public:
  // Fails with "eventfd: ..." when the descriptor cannot be made.
  [[nodiscard]] static Result<DoneFd> Watch(const ContextPtr& ctx);

  DoneFd(DoneFd&& other) noexcept;
  DoneFd& operator=(DoneFd&&) = delete;
  DoneFd(const DoneFd&) = delete;
  DoneFd& operator=(const DoneFd&) = delete;
  // Stops watching. A callback already running on another thread keeps the
  // descriptor open until it returns.
  ~DoneFd();

  int fd() const { return fd_->get(); }

 private:
  DoneFd(ContextPtr ctx, std::shared_ptr<UniqueFd> fd, uint64_t id)
      : ctx_(std::move(ctx)), fd_(std::move(fd)), id_(id) {}

  ContextPtr ctx_;
  std::shared_ptr<UniqueFd> fd_;  // shared with the context's callback
  uint64_t id_ = 0;               // the callback; 0 once moved from
};

}  // namespace opds
