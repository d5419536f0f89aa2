#pragma once

#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/format.h"

namespace opds::browser {

// A log file larger than this is emptied when a logger opens it.
inline constexpr long long kLogSizeLimit = 64 * 1024;

// The browser's append-only log file. Every failure (opening, writing) is
// ignored: the lines are then lost. Printf and Close may be called from
// several threads at once; lines never interleave, as each is one appending
// write(2), and a line written after Close is dropped. Only destruction
// must not race with them (hold the logger by shared_ptr).
class logger {
 public:
  // Takes ownership of fd (-1: a logger that drops every line); stamps lines
  // with the clock's wall time (null: SystemClock()). Use newLogger.
  explicit logger(int fd, std::shared_ptr<TimeSource> clock = nullptr)
      : clock_(clock ? std::move(clock) : SystemClock()), fd_(fd) {}
  ~logger() { Close(); }
  logger(const logger&) = delete;
  logger& operator=(const logger&) = delete;

  // Appends "STAMP MESSAGE\n", the message formatted printf-style (see
  // base/format.h) and the stamp the local time as "2006-01-02 15:04:05".
  // A line feed inside the message is written as it is.
  template <typename... A>
  void Printf(std::string_view format, const A&... args) {
    if (closed()) return;
    writeLine(Sprintf(format, args...));
  }

  // Closes the file, if any; later lines are dropped.
  void Close();

 private:
  bool closed() const;
  // Writes under mu_; nothing once closed.
  void writeLine(const std::string& message);

  const std::shared_ptr<TimeSource> clock_;
  mutable std::mutex mu_;
  int fd_;  // guarded by mu_
};

// Opens path for appending (created 0644), first emptying it when it is
// larger than kLogSizeLimit. Never fails: without a file the logger does
// nothing. Lines are stamped on `clock` (null: SystemClock()).
std::shared_ptr<logger> newLogger(const std::string& path,
                                  std::shared_ptr<TimeSource> clock = nullptr);

// t in local time as "2006-01-02 15:04:05".
std::string logTime(std::time_t t);

}  // namespace opds::browser
