#include "base/error.h"

#include <cerrno>
#include <cstring>

#include "base/strings.h"

namespace opds {

bool Error::Is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

int Error::Errno() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->errno_ != 0) return e->errno_;
  }
  return 0;
}

int Error::HTTPStatus() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->http_status_ != 0) return e->http_status_;
  }
  return 0;
}

Error HTTPError(std::string message, int status) {
  Error e(std::move(message));
  e.http_status_ = status;
  return e;
}

namespace {

ErrorKind KindOf(int errnum) {
  switch (errnum) {
    case ENOENT:
      return ErrorKind::kNotExist;
    case EEXIST:
      return ErrorKind::kExist;
    case EACCES:
    case EPERM:
      return ErrorKind::kPermission;
    default:
      return ErrorKind::kGeneric;
  }
}

// The system's text for errnum. System texts start with a capital; in a
// chain of prefixes they read better in lower case, as every other message.
std::string TextOf(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  if (!text.empty()) text[0] = AsciiLower(text[0]);
  return text;
}

}  // namespace

Error SysError(const std::string& op, const std::string& path, int errnum) {
  std::string text = TextOf(errnum);
  std::string msg;
  msg.reserve(op.size() + path.size() + text.size() + 3);
  msg.append(op);
  if (!path.empty()) msg.append(1, ' ').append(path);
  msg.append(": ").append(text);
  return Error(std::move(msg), KindOf(errnum), errnum);
}

Error ErrnoError(int errnum) { return Error(TextOf(errnum), KindOf(errnum), errnum); }

Error CanceledError() { return Error("context canceled", ErrorKind::kCanceled); }

Error DeadlineExceededError() {
  return Error("context deadline exceeded", ErrorKind::kDeadlineExceeded);
}

}  // namespace opds
