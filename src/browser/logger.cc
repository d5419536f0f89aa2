#include "browser/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace opds::browser {

std::shared_ptr<logger> newLogger(const std::string& path, std::shared_ptr<TimeSource> clock) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && st.st_size > kLogSizeLimit) {
    // When this fails the log just goes on growing.
    (void)truncate(path.c_str(), 0);
  }
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  return std::make_shared<logger>(fd, std::move(clock));
}

std::string logTime(std::time_t t) {
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return "0000-00-00 00:00:00";
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buf, n);
}

bool logger::closed() const {
  std::lock_guard lock(mu_);
  return fd_ < 0;
}

void logger::writeLine(const std::string& message) {
  const std::time_t now = static_cast<std::time_t>(clock_->WallNowUs() / 1000000);
  std::string line = Sprintf("%s %s\n", logTime(now), message);
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  // One write per line: with O_APPEND the whole line lands in one piece,
  // whichever thread writes at the same moment. A second write for a short
  // count could split the line, so a short write is left as it is.
  while (write(fd_, line.data(), line.size()) < 0 && errno == EINTR) {
  }
}

void logger::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  close(fd_);
  fd_ = -1;
}

}  // namespace opds::browser
