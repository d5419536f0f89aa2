/*
 * Keeps a folder of cover pictures named after a hash of each entry's id and cover address. Ensure
 * returns an existing file at once. Otherwise it makes the folder and streams the body into a
 * temporary file through fetchInto, which caps the size and checks the first bytes as they arrive.
 * It then checks the picture's sides, flushes, closes and renames the file to its cache name. Tidy
 * touches only names that IsCacheName or IsTempName accept.
 */
#include "covers/covers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/sha1.h"
#include "base/temp_file.h"
#include "covers/image_size.h"

namespace opds::covers {
namespace {

// Hex digits of the SHA-1 kept in a name: 12 digits, 48 bits.
constexpr size_t kNameDigits = 12;
constexpr std::string_view kExt = ".jpg";
constexpr std::string_view kPartExt = ".part";

// Adds a slash only when dir lacks one, so "/c/" and "/c" give the same path. An empty dir leaves
// the bare name.
std::string Join(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// Lower-case only, so a name with capital hex letters is never taken for a cache file.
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
  // prefix is 17: the cache name plus the dot after it. The length test asks for at least one
  // character between that dot and ".part". "000000000005.jpg.3f2a9c.part" passes; "holiday.part"
  // does not.
  size_t prefix = kNameDigits + kExt.size() + 1;
  return name.size() > prefix + kPartExt.size() && name.ends_with(kPartExt) &&
         IsCacheName(name.substr(0, prefix - 1)) && name[prefix - 1] == '.';
}

// Downloads url into file, keeping the start of the body in *head for the
// picture check.
Status fetchInto(const ContextPtr& ctx, http::Client& client, const std::string& url,
                 const http::Login& login, TempFile& file, std::string* head) {
  if (Status s = http::CheckURL(url); !s) {
    return Unexpected(Errorf("covers: request %s: %w", url, s.error()));
  }
  http::Request req;
  req.url = url;
  req.headers = {{"User-Agent", http::kUserAgent}};
  req.timeout = kCoverTimeout;
  req.login = login;

  // Counted from the bytes themselves, so a body sent without a length is capped like one that
  // announces it.
  int64_t received = 0;
  // An error of ours from inside the transfer, returned as it is.
  std::optional<Error> failed;
  // Records the error so that, once Get returns, it is handed back unchanged instead of being
  // wrapped a second time as a fetch failure.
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
    // An announced length over the cap fails before any body byte is taken.
    if (resp.content_length > kMaxCoverBytes) return fail(too_large);
    return Ok();
  };
  auto on_data = [&](std::string_view chunk) -> Result<bool> {
    received += static_cast<int64_t>(chunk.size());
    if (received > kMaxCoverBytes) return fail(too_large);
    // Only the first kMaxHeadBytes bytes are kept. The check runs on each chunk while head is
    // still filling, before that chunk is written.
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
  // Our own failure is checked first; otherwise the client's error would be reported in its place.
  if (failed) return Unexpected(*failed);
  if (!got) return Unexpected(Errorf("covers: fetch %s: %w", url, got.error()));
  return Ok();
}

}  // namespace

// The NUL between id and url keeps ("ab","c") and ("a","bc") apart, which plain joining would not.
std::string Path(const std::string& dir, const std::string& id, const std::string& url) {
  std::string key = id;
  key += '\0';
  key += url;
  return Join(dir, Sha1Hex(key).substr(0, kNameDigits) + std::string(kExt));
}

// Any kind of entry counts, a folder too, and its content is not checked.
bool Cached(const std::string& dir, const std::string& id, const std::string& url) {
  struct stat st {};
  return stat(Path(dir, id, url).c_str(), &st) == 0;
}

Result<std::string> Ensure(const ContextPtr& ctx, http::Client& client, const std::string& dir,
                           const std::string& id, const std::string& url,
                           const http::Login& login) {
  std::string p = Path(dir, id, url);
  struct stat st {};
  // An existing file is returned as it is, with no request and no check.
  if (stat(p.c_str(), &st) == 0) return p;

  if (Status made = MkdirAll(dir, 0755); !made) {
    const Error& e = made.error();
    // Only the errno is kept, giving messages such as "covers: mkdir DIR: not a directory". An
    // error without an errno is passed on whole.
    return Unexpected(Errorf("covers: mkdir %s: %w", dir, e.Errno() ? ErrnoError(e.Errno()) : e));
  }
  TempFile temp;
  if (int err = temp.Create(p, 0644); err != 0) {
    return Unexpected(Errorf("covers: create temp in %s: %w", dir, ErrnoError(err)));
  }
  std::string head;
  if (Status s = fetchInto(ctx, client, url, login, temp, &head); !s) return Unexpected(s.error());
  Result<ImageSize> size = ImageSizeOf(head);
  if (!size) return Unexpected(Errorf("covers: fetch %s: %w", url, size.error()));
  // A zero side fails here as well, e.g. a PNG header giving 300x0.
  if (size->width < 1 || size->height < 1 || size->width > kMaxCoverSide ||
      size->height > kMaxCoverSide) {
    return Unexpected(Errorf("covers: fetch %s: picture of %dx%d pixels (at most %d a side)", url,
                             size->width, size->height, kMaxCoverSide));
  }
  // Flushed first, so that a crash after the rename cannot leave an empty or
  // partial cache file.
  if (int err = temp.Sync(); err != 0) {
    return Unexpected(Errorf("covers: write %s: %w", temp.path(), ErrnoError(err)));
  }
  if (int err = temp.Close(); err != 0) {
    return Unexpected(Errorf("covers: close %s: %w", temp.path(), ErrnoError(err)));
  }
  if (int err = temp.RenameTo(p); err != 0) {
    return Unexpected(Errorf("covers: rename %s: %w", temp.path(), ErrnoError(err)));
  }
  return p;
}

// lstat does not follow links, so links and folders fail the regular-file test and are skipped. A
// missing or unreadable folder ends the loop with nothing done.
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
  // Oldest first, to the nanosecond. The path settles equal times, so the result does not depend
  // on listing order.
  std::sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec < b.mtime.tv_nsec;
    return a.path < b.path;
  });
  for (const Entry& f : files) {
    if (total <= budget) break;
    // A file that cannot be removed keeps its bytes in the total, so the next one is tried.
    if (unlink(f.path.c_str()) == 0) total -= f.size;
  }
}

}  // namespace opds::covers
