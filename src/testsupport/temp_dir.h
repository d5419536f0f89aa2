#pragma once

// A fresh folder for a test's files.

#include <string>
#include <string_view>

namespace opds::testing {

// A new folder under the system's temporary folder ($TMPDIR, else /tmp),
// named PREFIX-XXXXXX, removed with all it holds when the object goes (also
// files left without permissions). Aborts the process when the folder
// cannot be made, as no test can go on without it.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "opds");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder's absolute path, without a trailing slash.
  const std::string& path() const { return path_; }
  // Writes content to path()/name as it is (making the folders name
  // names), replacing any file there; returns the file's path. Aborts when
  // the file cannot be written.
  std::string Write(std::string_view name, std::string_view content) const;

 private:
  std::string path_;
};

}  // namespace opds::testing
