#include "app/cabundle.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace opds::app {
namespace {

// A store larger than this is no certificate file.
constexpr off_t kMaxStoreBytes = 16 << 20;

// The content of a regular file (symbolic links followed, as Debian's store
// is one); empty when it is missing, unreadable, empty or too large.
std::string readStore(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      st.st_size > kMaxStoreBytes) {
    return "";
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return in ? text.str() : "";
}

}  // namespace

std::string CaBundle(const std::string& exe_dir, const std::string& system_ca_file) {
  std::string pem;
  if (!exe_dir.empty()) {
    pem = readStore(exe_dir + (exe_dir.back() == '/' ? "" : "/") + kBundledCaName);
  }
  std::string system = readStore(system_ca_file);
  if (!pem.empty() && !system.empty() && pem.back() != '\n') pem += '\n';
  return pem + system;
}

}  // namespace opds::app
