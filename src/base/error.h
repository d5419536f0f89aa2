#pragma once

#include <memory>
#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace opds {

// What kind of failure an error stands for, so that callers can ask the
// whole chain of causes instead of matching message texts.
enum class ErrorKind {
  kGeneric,
  kNotExist,          // a file or folder that is not there (ENOENT)
  kExist,             // a file that already exists (EEXIST)
  kPermission,        // EACCES, EPERM
  kCanceled,          // the context was cancelled
  kDeadlineExceeded,  // the context's deadline passed
  kTimeout,           // an operation's own time limit passed (not the context's)
};

// An error value: a full message and, when it wraps another error, that
// cause. Copies are cheap (the cause is shared and immutable).
class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kGeneric,
                 int sys_errno = 0)
      : message_(std::move(message)), kind_(kind), errno_(sys_errno) {}
  // A new message that keeps `cause` inspectable.
  Error(std::string message, Error cause)
      : message_(std::move(message)),
        cause_(std::make_shared<const Error>(std::move(cause))) {}

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }
  // True when this error or any error it wraps is of `kind`.
  bool Is(ErrorKind kind) const;
  // The first system error number in the chain, or 0.
  int Errno() const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  ErrorKind kind_ = ErrorKind::kGeneric;
  int errno_ = 0;
};

template <typename T>
using Result = tl::expected<T, Error>;
// The outcome of an operation that returns nothing but may fail.
using Status = tl::expected<void, Error>;
using Unexpected = tl::unexpected<Error>;

inline Status Ok() { return {}; }

// "OP PATH: strerror(errnum)", with the kind that errnum implies; the form
// the system's own file errors take ("open /x: no such file or directory").
Error SysError(const std::string& op, const std::string& path, int errnum);

// The bare system text for errnum ("no such file or directory"), for
// callers whose own prefix already names the operation and the file.
Error ErrnoError(int errnum);

// The errors a cancelled or expired context reports.
Error CanceledError();
Error DeadlineExceededError();

// Whether the context chain ended the operation (cancelled or past its
// deadline): the caller asked for the stop, so the result may be dropped.
inline bool IsCanceled(const Error& e) {
  return e.Is(ErrorKind::kCanceled) || e.Is(ErrorKind::kDeadlineExceeded);
}

// Whether the operation's own time limit ended it (a slow or dead server): a
// failure to report, unlike a cancellation.
inline bool IsTimeout(const Error& e) { return e.Is(ErrorKind::kTimeout); }

}  // namespace opds
