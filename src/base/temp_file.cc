/*
 * Stages a file under a random sibling name and removes it unless RenameTo moved it. Create opens
 * the name exclusively, Write and Sync go through the open descriptor, Close drops it, and
 * RenameTo clears path_ so that the destructor no longer unlinks.
 */
#include "base/temp_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include "base/fd.h"

namespace opds {
namespace {

// 16 lower-case hexadecimal digits from the kernel's random source (or the
// library's, where getrandom is missing).
std::string RandomPart() {
  unsigned char bytes[8];
  // A short or failed getrandom falls back to std::random_device for all eight bytes.
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    std::random_device rd;
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(rd());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace

TempFile::~TempFile() {
  if (fd_ >= 0) close(fd_);
  if (!path_.empty()) unlink(path_.c_str());
}

int TempFile::Create(const std::string& final_path, mode_t mode) {
  int err = EEXIST;
  // Only a taken name retries; any other errno ends the loop at once and is returned. After 16
  // collisions, EEXIST is returned.
  for (int attempt = 0; attempt < 16 && err == EEXIST; ++attempt) {
    std::string path = final_path + "." + RandomPart() + ".part";
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd_ >= 0) {
      path_ = path;
      return 0;
    }
    err = errno;
  }
  return err;
}

int TempFile::Write(std::string_view data) { return WriteAll(fd_, data); }

int TempFile::Sync() { return fsync(fd_) == 0 ? 0 : errno; }

int TempFile::Close() {
  int rc = close(fd_);
  // Cleared even when close fails, so the destructor never closes the number twice.
  fd_ = -1;
  return rc == 0 ? 0 : errno;
}

int TempFile::RenameTo(const std::string& dest) {
  if (rename(path_.c_str(), dest.c_str()) != 0) return errno;
  path_.clear();
  return 0;
}

}  // namespace opds
