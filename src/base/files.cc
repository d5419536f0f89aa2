/*
 * Filesystem helpers: recursive folder creation, capped reads of a descriptor or file to its end,
 * and lexical path cleaning and joining. MkdirAll recurses on the parent before making the last
 * element; ReadFile opens the file and hands the descriptor to ReadAll. JoinPath and CleanPath
 * both ask IsCleanPath first and return input that is already clean unchanged.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/format.h"

namespace opds {

Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Unexpected(SysError("mkdir", path, ENOTDIR));
  }
  // Trailing separators are dropped before looking for the parent, so "a/b/" has parent "a", not
  // "a/b".
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  // slash > 0 stops at the root: for "/a" the parent would be "/", which needs no making.
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = MkdirAll(path.substr(0, slash), mode); !parent) return parent;
  }
  if (mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile.
    if (err == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Unexpected(SysError("mkdir", path, err));
  }
  return Ok();
}

namespace {

// "64 MiB", "4 KiB", "100 bytes".
std::string sizeText(size_t n) {
  // Picks the largest unit that divides n exactly: 65536 gives "64 KiB", 100002 gives "100002
  // bytes".
  if (n >= (1u << 20) && n % (1u << 20) == 0) return Sprintf("%d MiB", n >> 20);
  if (n >= (1u << 10) && n % (1u << 10) == 0) return Sprintf("%d KiB", n >> 10);
  return Sprintf("%d bytes", n);
}

}  // namespace

Result<std::string> ReadAll(int fd, const std::string& name, size_t max_bytes) {
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Unexpected(SysError("read", name, errno));
    if (n == 0) return data;
    // Stop before memory runs out on what cannot be the file we want.
    if (static_cast<size_t>(n) > max_bytes - data.size()) {
      return Unexpected(Errorf("read %s: larger than %s", name, sizeText(max_bytes)));
    }
    data.append(buf, static_cast<size_t>(n));
  }
}

Result<std::string> ReadFile(const std::string& path, size_t max_bytes) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Unexpected(SysError("open", path, errno));
  return ReadAll(fd.get(), path, max_bytes);
}

bool IsCleanPath(std::string_view path) {
  if (path.empty()) return false;
  // A leading separator is skipped, so "/" alone is clean; every element after it must be
  // non-empty and neither "." nor "..", which also rejects trailing and doubled separators.
  size_t i = path[0] == '/' ? 1 : 0;
  if (i == path.size()) return true;
  for (;;) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == "." || part == "..") return false;
    if (j == path.size()) return true;
    i = j + 1;
  }
}

std::string CleanPath(const std::string& path) {
  // Paths built by the program are mostly clean already.
  if (IsCleanPath(path)) return path;
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string_view part = std::string_view(path).substr(i, j - i);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      // ".." removes the previous element; at the root it is dropped, and in a relative path with
      // nothing left to remove it is kept, so "a/../.." becomes "..".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  out.reserve(path.size());
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined;
  joined.reserve(a.size() + 1 + b.size());
  joined.append(a).append("/").append(b);
  if (IsCleanPath(joined)) return joined;
  return CleanPath(joined);
}

}  // namespace opds
