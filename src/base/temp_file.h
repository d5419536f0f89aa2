#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace opds {

// A file written under a temporary name beside its final one and renamed
// into place once whole, so that the final name is either absent or
// complete. The destructor closes the file and removes it unless it was
// renamed. Members return 0 or the errno of the failed step, so that each
// caller words its own messages.
class TempFile {
 public:
  TempFile() = default;
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Creates "<final_path>.<16 hex digits>.part" for reading and writing,
  // exclusively and never through a link (O_EXCL, O_NOFOLLOW), with `mode`
  // less the umask; a taken name is tried again with another random part.
  int Create(const std::string& final_path, mode_t mode);
  // Writes all of data.
  int Write(std::string_view data);
  // Flushes the file to storage.
  int Sync();
  // Closes the file (the name stays until RenameTo or the destructor).
  int Close();
  // Renames the file to dest; from then on it is no longer removed.
  int RenameTo(const std::string& dest);

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace opds
