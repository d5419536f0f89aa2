#include "app/cabundle.h"

#include <sys/stat.h>

namespace opds::app {
namespace {

// A regular file (symbolic links followed, as Debian's store is one) that
// holds at least one byte.
bool nonEmptyFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

}  // namespace

std::string CaBundle(const std::string& exe_dir, const std::string& system_ca_file) {
  if (nonEmptyFile(system_ca_file) || exe_dir.empty()) return "";
  std::string bundled = exe_dir + (exe_dir.back() == '/' ? "" : "/") + kBundledCaName;
  return nonEmptyFile(bundled) ? bundled : "";
}

}  // namespace opds::app
