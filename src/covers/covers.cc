#include "covers/covers.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/sha1.h"
#include "covers/image_size.h"

namespace opds::covers {
namespace {

constexpr size_t kNameDigits = 12;
constexpr std::string_view kExt = ".jpg";
constexpr std::string_view kPartExt = ".part";

std::string Join(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

bool IsHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// "0123456789ab.jpg"
bool IsCacheName(std::string_view name) {
  return name.size() == kNameDigits + kExt.size() && name.ends_with(kExt) &&
         IsHex(name.substr(0, kNameDigits));
}

// "0123456789ab.jpg.RANDOM.part"
bool IsTempName(std::string_view name) {
  size_t prefix = kNameDigits + kExt.size() + 1;
  return name.size() > prefix + kPartExt.size() && name.ends_with(kPartExt) &&
         IsCacheName(name.substr(0, prefix - 1)) && name[prefix - 1] == '.';
}

std::string RandomPart() {
  unsigned char bytes[8];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    std::random_device rd;
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(rd());
  }
  std::string out;
  for (unsigned char b : bytes) out += Sprintf("%02x", static_cast<unsigned>(b));
  return out;
}

// The temporary file of one fetch: created exclusively, removed unless
// committed.
class TempFile {
 public:
  TempFile() = default;
  ~TempFile() {
    if (fd_ >= 0) close(fd_);
    if (!path_.empty()) unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // 0, or the errno of the last attempt. O_EXCL with O_NOFOLLOW: never an
  // existing file, never the target of a link someone put there.
  int Create(const std::string& final_path) {
    int err = EEXIST;
    for (int attempt = 0; attempt < 16 && err == EEXIST; ++attempt) {
      std::string path = final_path + "." + RandomPart() + std::string(kPartExt);
      fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd_ >= 0) {
        path_ = path;
        return 0;
      }
      err = errno;
    }
    return err;
  }

  const std::string& path() const { return path_; }

  // 0, or the errno of the failed write.
  int Write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
  }

  // Flushes to storage first, so that a crash after the rename cannot leave
  // an empty or partial cache file.
  Status SyncAndClose() {
    if (fsync(fd_) != 0)
      return Unexpected(Errorf("covers: write %s: %w", path_, ErrnoError(errno)));
    int rc = close(fd_);
    fd_ = -1;
    if (rc != 0) return Unexpected(Errorf("covers: close %s: %w", path_, ErrnoError(errno)));
    return Ok();
  }

  Status RenameTo(const std::string& dest) {
    if (rename(path_.c_str(), dest.c_str()) != 0) {
      return Unexpected(Errorf("covers: rename %s: %w", path_, ErrnoError(errno)));
    }
    path_.clear();
    return Ok();
  }

 private:
  int fd_ = -1;
  std::string path_;
};

// Downloads url into file, keeping the start of the body in *head for the
// picture check.
Status fetchInto(const ContextPtr& ctx, http::Client& client, const std::string& url,
                 const Login& login, TempFile& file, std::string* head) {
  if (Status s = http::CheckURL(url); !s) {
    return Unexpected(Errorf("covers: request %s: %w", url, s.error()));
  }
  http::Request req;
  req.url = url;
  req.headers = {{"User-Agent", http::kUserAgent}};
  req.timeout = kCoverTimeout;
  if (!login.user.empty() && http::LoginReaches(login.home, url)) {
    req.basic_auth = true;
    req.user = login.user;
    req.pass = login.pass;
  }

  int64_t received = 0;
  // An error of ours from inside the transfer, returned as it is.
  std::optional<Error> failed;
  auto fail = [&](Error e) -> Unexpected {
    failed = e;
    return Unexpected(std::move(e));
  };
  const Error too_large =
      Errorf("covers: fetch %s: cover larger than %d bytes", url, kMaxCoverBytes);

  auto on_response = [&](const http::Response& resp) -> Status {
    if (resp.status != 200) {
      return fail(Errorf("covers: fetch %s: status %s", url, resp.status_text));
    }
    if (resp.content_length > kMaxCoverBytes) return fail(too_large);
    return Ok();
  };
  auto on_data = [&](std::string_view chunk) -> Result<bool> {
    received += static_cast<int64_t>(chunk.size());
    if (received > kMaxCoverBytes) return fail(too_large);
    if (head->size() < internal::kMaxHeadBytes) {
      head->append(chunk.substr(0, internal::kMaxHeadBytes - head->size()));
      // A login or error page of a captive portal stops here, unwritten.
      if (!internal::LooksLikePicture(*head)) {
        return fail(Errorf("covers: fetch %s: %w", url, ImageSizeOf(*head).error()));
      }
    }
    if (int err = file.Write(chunk); err != 0) {
      return fail(Errorf("covers: write %s: %w", file.path(), ErrnoError(err)));
    }
    return true;
  };
  Status got = client.Get(ctx, req, on_response, on_data);
  if (failed) return Unexpected(*failed);
  if (!got) return Unexpected(Errorf("covers: fetch %s: %w", url, got.error()));
  return Ok();
}

}  // namespace

std::string Path(const std::string& dir, const std::string& id, const std::string& url) {
  std::string key = id;
  key += '\0';
  key += url;
  return Join(dir, Sha1Hex(key).substr(0, kNameDigits) + std::string(kExt));
}

bool Cached(const std::string& dir, const std::string& id, const std::string& url) {
  struct stat st {};
  return stat(Path(dir, id, url).c_str(), &st) == 0;
}

Result<std::string> Ensure(const ContextPtr& ctx, http::Client& client, const std::string& dir,
                           const std::string& id, const std::string& url, const Login& login) {
  std::string p = Path(dir, id, url);
  struct stat st {};
  if (stat(p.c_str(), &st) == 0) return p;

  if (Status made = MkdirAll(dir, 0755); !made) {
    const Error& e = made.error();
    return Unexpected(Errorf("covers: mkdir %s: %w", dir, e.Errno() ? ErrnoError(e.Errno()) : e));
  }
  TempFile temp;
  if (int err = temp.Create(p); err != 0) {
    return Unexpected(Errorf("covers: create temp in %s: %w", dir, ErrnoError(err)));
  }
  std::string head;
  if (Status s = fetchInto(ctx, client, url, login, temp, &head); !s) return Unexpected(s.error());
  Result<ImageSize> size = ImageSizeOf(head);
  if (!size) return Unexpected(Errorf("covers: fetch %s: %w", url, size.error()));
  if (size->width < 1 || size->height < 1 || size->width > kMaxCoverSide ||
      size->height > kMaxCoverSide) {
    return Unexpected(Errorf("covers: fetch %s: picture of %dx%d pixels (at most %d a side)", url,
                             size->width, size->height, kMaxCoverSide));
  }
  if (Status s = temp.SyncAndClose(); !s) return Unexpected(s.error());
  if (Status s = temp.RenameTo(p); !s) return Unexpected(s.error());
  return p;
}

void Tidy(const std::string& dir, int64_t budget) {
  namespace fs = std::filesystem;
  struct Entry {
    std::string path;
    int64_t size;
    struct timespec mtime;
  };
  std::vector<Entry> files;
  int64_t total = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::string path = it->path().string();
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (IsTempName(name)) {
      unlink(path.c_str());
    } else if (IsCacheName(name)) {
      files.push_back({path, static_cast<int64_t>(st.st_size), st.st_mtim});
      total += static_cast<int64_t>(st.st_size);
    }
  }
  std::sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec < b.mtime.tv_nsec;
    return a.path < b.path;
  });
  for (const Entry& f : files) {
    if (total <= budget) break;
    if (unlink(f.path.c_str()) == 0) total -= f.size;
  }
}

}  // namespace opds::covers
