/*
 * Wraps raw descriptors: UniqueFd closes what it owns, WriteAll and WriteAllAt loop until every
 * byte is written or an errno comes back, and DoneFd ties an eventfd to a context so that the
 * context's done callback makes it readable. Watch registers that callback and the destructor
 * removes it, so a DoneFd's lifetime bounds the registration.
 */
#include "base/fd.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace opds {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

int UniqueFd::Close() {
  if (fd_ < 0) return 0;
  // exchange clears fd_ before close runs, so the object owns nothing afterwards even when close
  // fails.
  int rc = close(std::exchange(fd_, -1));
  return rc == 0 ? 0 : errno;
}

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

int WriteAllAt(int fd, std::string_view data, int64_t offset) {
  while (!data.empty()) {
    ssize_t n = pwrite(fd, data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return 0;
}

Result<DoneFd> DoneFd::Watch(const ContextPtr& ctx) {
  auto fd = std::make_shared<UniqueFd>(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd->valid()) return Unexpected(SysError("eventfd", "", errno));
  // The callback owns the descriptor too: it may run on another thread
  // while the watcher goes away.
  uint64_t id = ctx->OnDone([fd] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(fd->get(), &one, sizeof one);  // a full counter wakes too
  });
  return DoneFd(ctx, std::move(fd), id);
}

DoneFd::DoneFd(DoneFd&& other) noexcept
    : ctx_(std::move(other.ctx_)), fd_(std::move(other.fd_)), id_(std::exchange(other.id_, 0)) {}

DoneFd::~DoneFd() {
  // A moved-from DoneFd has id_ 0, so only the object that still holds the registration removes
  // the callback.
  if (id_ != 0) ctx_->RemoveCallback(id_);
}

}  // namespace opds
