#include "download/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>

#include "base/format.h"
#include "base/strings.h"

namespace opds::download {
namespace {

constexpr mode_t kFileMode = 0644;

// A descriptor closed on every way out; Close reports what closing said.
class File {
 public:
  File() = default;
  ~File() { Close(); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool Open(const std::string& path, int flags) {
    fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, kFileMode);
    return fd_ >= 0;
  }
  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // 0, or the errno of a failed close.
  int Close() {
    if (fd_ < 0) return 0;
    int rc = close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

// 0, or the errno of the failed write.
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

int64_t StagedSize(const std::string& part) {
  struct stat st {};
  if (stat(part.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<int64_t>(st.st_size);
}

std::string ReadValidator(const std::string& meta) {
  int fd = open(meta.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      text.clear();
      break;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return std::string(TrimSpace(text));
}

std::string responseValidator(const http::Response& resp) {
  std::string etag(TrimSpace(resp.Header("Etag")));
  if (!etag.empty()) return etag;
  return std::string(TrimSpace(resp.Header("Last-Modified")));
}

void writeValidator(const std::string& path, const std::string& validator) {
  if (validator.empty()) {
    unlink(path.c_str());
    return;
  }
  File f;
  if (f.Open(path, O_TRUNC)) (void)WriteAll(f.fd(), validator);
}

void discardStaged(const std::string& part_path, const std::string& meta_path) {
  unlink(part_path.c_str());
  unlink(meta_path.c_str());
}

Result<int64_t> contentRangeStart(std::string_view header) {
  std::string_view value = TrimSpace(header);
  if (value.empty()) return Unexpected(Error("206 response has no Content-Range header"));
  constexpr std::string_view kUnit = "bytes ";
  if (value.substr(0, kUnit.size()) != kUnit) {
    return Unexpected(Error(Sprintf("unsupported Content-Range unit in %q", value)));
  }
  std::string_view range = value.substr(kUnit.size());
  range = TrimSpace(range.substr(0, range.find('/')));
  size_t dash = range.find('-');
  Error malformed(Sprintf("malformed Content-Range %q", value));
  if (dash == std::string_view::npos) return Unexpected(malformed);
  std::string_view first = TrimSpace(range.substr(0, dash));
  // A decimal integer of 64 bits, with an optional sign.
  bool plus = !first.empty() && first[0] == '+';
  if (plus) first.remove_prefix(1);
  if (first.empty() || (plus && first[0] == '-')) return Unexpected(malformed);
  int64_t start = 0;
  auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), start);
  if (ec != std::errc() || end != first.data() + first.size()) return Unexpected(malformed);
  return start;
}

// The media type of a Content-Type value, parameters dropped, is text/html.
bool IsHTML(std::string_view content_type) {
  return EqualFold(TrimSpace(content_type.substr(0, content_type.find(';'))), "text/html");
}

}  // namespace

Status Get(const ContextPtr& ctx, http::Client& client, const std::string& url,
           const std::string& dest, const ProgressFn& progress, const GetOptions& options) {
  const std::string part = dest + ".part";
  const std::string meta = part + ".meta";
  int64_t staged = StagedSize(part);
  std::string validator;
  if (staged > 0) validator = ReadValidator(meta);

  if (Status s = http::CheckURL(url); !s) {
    return Unexpected(Errorf("build request for %s: %w", url, s.error()));
  }
  http::Request req;
  req.url = url;
  req.headers = {{"User-Agent", http::kUserAgent}};
  if (staged > 0) {
    req.headers.emplace_back("Range", Sprintf("bytes=%d-", staged));
    if (!validator.empty()) req.headers.emplace_back("If-Range", validator);
  }
  if (!options.user.empty()) {
    req.basic_auth = true;
    req.user = options.user;
    req.pass = options.pass;
  }

  File file;
  int64_t done = 0;
  int64_t total = -1;
  // An error of ours from inside the transfer, returned as it is.
  std::optional<Error> failed;
  auto fail = [&](Error e) -> Error {
    failed = e;
    return e;
  };

  auto on_response = [&](const http::Response& resp) -> Status {
    if ((resp.status == 200 || resp.status == 206) && !IsHTML(options.link_type) &&
        IsHTML(resp.Header("Content-Type"))) {
      // Typically a login or error page served with a success code: storing
      // it would pass it off as the book.
      return Unexpected(
          fail(Errorf("download %s: server sent an HTML page (%s) instead of the book", url,
                      resp.status_text)));
    }
    int mode = 0;
    switch (resp.status) {
      case 200:
        writeValidator(meta, responseValidator(resp));
        staged = 0;
        done = 0;
        mode = O_TRUNC;
        break;
      case 206: {
        Result<int64_t> start = contentRangeStart(resp.Header("Content-Range"));
        if (!start) {
          discardStaged(part, meta);
          return Unexpected(
              fail(Errorf("download %s: %w; discarded the staged file", url, start.error())));
        }
        if (*start != staged) {
          discardStaged(part, meta);
          return Unexpected(fail(
              Errorf("download %s: server resumed at byte %d but we staged %d bytes; discarded the "
                     "staged file",
                     url, *start, staged)));
        }
        if (validator.empty()) writeValidator(meta, responseValidator(resp));
        done = staged;
        mode = O_APPEND;
        break;
      }
      case 416:
        discardStaged(part, meta);
        return Unexpected(fail(Errorf(
            "download %s: %s (staged file was longer than the resource and has been discarded)",
            url, resp.status_text)));
      default:
        return Unexpected(fail(Errorf("download %s: %s", url, resp.status_text)));
    }
    if (!file.Open(part, mode)) {
      return Unexpected(fail(Errorf("open %s: %w", part, ErrnoError(errno))));
    }
    total = resp.content_length >= 0 ? staged + resp.content_length : -1;
    return Ok();
  };

  auto on_data = [&](std::string_view chunk) -> Result<bool> {
    if (int err = WriteAll(file.fd(), chunk); err != 0) {
      file.Close();
      return Unexpected(fail(Errorf("write %s: %w", part, ErrnoError(err))));
    }
    done += static_cast<int64_t>(chunk.size());
    if (progress) progress(done, total);
    return true;
  };

  if (Status got = client.Get(ctx, req, on_response, on_data); !got) {
    if (failed) return Unexpected(*failed);
    return Unexpected(Errorf("download %s: %w", url, got.error()));
  }
  if (!file.is_open()) return Unexpected(Errorf("download %s: no response", url));

  // The data reaches storage before the name does, so that a power cut
  // never leaves a truncated book under the final name.
  if (fsync(file.fd()) != 0) {
    int err = errno;
    file.Close();
    return Unexpected(Errorf("sync %s: %w", part, ErrnoError(err)));
  }
  if (int err = file.Close(); err != 0) {
    return Unexpected(Errorf("close %s: %w", part, ErrnoError(err)));
  }
  if (total > 0 && done != total) {
    return Unexpected(Errorf("download %s: got %d of %d bytes; leaving %s for the next run", url,
                             done, total, part));
  }
  if (done == 0) {
    discardStaged(part, meta);
    return Unexpected(Errorf("download %s: got a zero-byte body", url));
  }
  if (rename(part.c_str(), dest.c_str()) != 0) {
    return Unexpected(Errorf("rename %s: %w", part, ErrnoError(errno)));
  }
  unlink(meta.c_str());
  return Ok();
}

}  // namespace opds::download
