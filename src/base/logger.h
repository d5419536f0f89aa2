#pragma once

#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/clock.h"
#include "base/error.h"
#include "base/format.h"

namespace opds {

// A log file larger than this is emptied when a logger opens it.
inline constexpr long long kLogSizeLimit = 64 * 1024;
// While the browser runs, a line that would take the file past this size
// first moves the file aside to PATH.1 (replacing an older one) and starts
// a new one, so that the log never fills the device; lines stay whole.
inline constexpr long long kLogRunLimit = 1 << 20;
// A text argument of a line keeps this many characters, an error message
// kLogErrorHead of its start and kLogErrorTail of its end (where the cause
// is); the cut is marked with the text's full size.
inline constexpr size_t kLogTextRunes = 300;
inline constexpr size_t kLogErrorHead = 400;
inline constexpr size_t kLogErrorTail = 200;

// `text` cut to kLogTextRunes characters, marked "…[cut from N bytes]".
std::string cutForLog(std::string_view text);
// An error message longer than kLogErrorHead + kLogErrorTail characters:
// its start and its end around the mark.
std::string cutForLog(const Error& err);

// The browser's append-only log file. Every failure (opening, writing) is
// ignored: the lines are then lost. Printf and Close may be called from
// several threads at once; lines never interleave, as each is one appending
// write(2), and a line written after Close is dropped. Only destruction
// must not race with them (hold the logger by shared_ptr).
class logger {
 public:
  // Takes ownership of fd (-1: a logger that drops every line); path names
  // the file for the size bound (empty: the file is emptied instead of
  // moved aside); stamps lines with the clock's wall time (null:
  // SystemClock()). Use newLogger.
  explicit logger(int fd, std::string path = "", std::shared_ptr<TimeSource> clock = nullptr)
      : clock_(clock ? std::move(clock) : SystemClock()), path_(std::move(path)), fd_(fd) {}
  ~logger() { Close(); }
  logger(const logger&) = delete;
  logger& operator=(const logger&) = delete;

  // Appends "STAMP MESSAGE\n", the message formatted printf-style (see
  // base/format.h) and the stamp the local time as "2006-01-02 15:04:05".
  // Text and error arguments are cut (cutForLog), and control characters of
  // the message, line feeds included, are shown as "?": one call is one
  // line, whatever a catalog's text holds.
  template <typename... A>
  void Printf(std::string_view format, const A&... args) {
    if (closed()) return;
    writeLine(Sprintf(format, logArg(args)...));
  }

  // Closes the file, if any; later lines are dropped.
  void Close();

 private:
  template <typename T>
  static decltype(auto) logArg(const T& v) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return cutForLog(std::string_view(v));
    } else if constexpr (std::is_same_v<T, Error>) {
      return cutForLog(v);
    } else {
      return (v);
    }
  }

  bool closed() const;
  // Writes under mu_; nothing once closed.
  void writeLine(const std::string& message);
  // Makes room for `more` bytes under kLogRunLimit; under mu_.
  void keepBounded(size_t more);

  const std::shared_ptr<TimeSource> clock_;
  const std::string path_;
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

}  // namespace opds
