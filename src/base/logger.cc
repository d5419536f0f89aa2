#include "base/logger.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/strings.h"

namespace opds {

namespace {

constexpr int kLogFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;

std::string cutMark(size_t size) { return Sprintf("…[cut from %d bytes]", size); }

// The last n characters of s, never starting inside one.
std::string_view lastRunes(std::string_view s, size_t n) {
  size_t start = s.size();
  for (size_t runes = 0; start > 0 && runes < n; ++runes) {
    --start;
    // Back over continuation bytes, at most three, to a character's start.
    for (int k = 0; k < 3 && start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80;
         ++k) {
      --start;
    }
  }
  return s.substr(start);
}

}  // namespace

std::string cutForLog(std::string_view text) {
  std::string_view kept = CutRunes(text, kLogTextRunes);
  if (kept.size() == text.size()) return std::string(text);
  return std::string(kept) + cutMark(text.size());
}

std::string cutForLog(const Error& err) {
  const std::string& m = err.message();
  std::string_view head = CutRunes(m, kLogErrorHead + kLogErrorTail);
  if (head.size() == m.size()) return m;
  head = CutRunes(m, kLogErrorHead);
  std::string_view tail = lastRunes(std::string_view(m).substr(head.size()), kLogErrorTail);
  return std::string(head) + cutMark(m.size()) + std::string(tail);
}

std::shared_ptr<logger> newLogger(const std::string& path, std::shared_ptr<TimeSource> clock) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && st.st_size > kLogSizeLimit) {
    // When this fails the log just goes on growing.
    (void)truncate(path.c_str(), 0);
  }
  int fd = open(path.c_str(), kLogFlags, 0644);
  return std::make_shared<logger>(fd, path, std::move(clock));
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
  std::string line = Sprintf("%s %s\n", logTime(now), ShownText(message));
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  keepBounded(line.size());
  if (fd_ < 0) return;
  // One write per line: with O_APPEND the whole line lands in one piece,
  // whichever thread writes at the same moment. A second write for a short
  // count could split the line, so a short write is left as it is.
  while (write(fd_, line.data(), line.size()) < 0 && errno == EINTR) {
  }
}

void logger::keepBounded(size_t more) {
  struct stat st {};
  // The file's own size, so that another logger's lines count too.
  if (fstat(fd_, &st) != 0 || st.st_size == 0 ||
      st.st_size + static_cast<long long>(more) <= kLogRunLimit) {
    return;
  }
  if (!path_.empty() && rename(path_.c_str(), (path_ + ".1").c_str()) == 0) {
    int fresh = open(path_.c_str(), kLogFlags | O_TRUNC, 0644);
    close(fd_);
    // Without a new file the lines are lost rather than grow the old one.
    fd_ = fresh;
    return;
  }
  // Not movable: empty it in place (appends then start at 0).
  (void)ftruncate(fd_, 0);
}

void logger::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  close(fd_);
  fd_ = -1;
}

}  // namespace opds
