#include "app/cabundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"

namespace opds::app {
namespace {

// A store larger than this is no certificate file.
constexpr off_t kMaxStoreBytes = 16 << 20;

// A store opened for reading, with its size then: a regular file (symbolic
// links followed, as Debian's store is one) with something in it and not
// too large; else none.
struct Store {
  UniqueFd fd;
  size_t size = 0;
};

Store openStore(const std::string& path) {
  Store store;
  store.fd.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!store.fd.valid() || fstat(store.fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size <= 0 || st.st_size > kMaxStoreBytes) {
    return {};
  }
  store.size = static_cast<size_t>(st.st_size);
  return store;
}

// Reads the store into the end of `out`, in place (the room was reserved);
// adds nothing when it cannot be read whole. A store that shrank meanwhile
// gives what it still holds.
void appendStore(Store& store, std::string& out) {
  if (!store.fd.valid()) return;
  const size_t at = out.size();
  out.resize(at + store.size);
  size_t got = 0;
  while (got < store.size) {
    ssize_t n = read(store.fd.get(), out.data() + at + got, store.size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.resize(at);
      return;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(at + got);
}

}  // namespace

std::string CaBundle(const std::string& exe_dir, const std::string& system_ca_file) {
  Store bundled;
  if (!exe_dir.empty()) {
    bundled = openStore(exe_dir + (exe_dir.back() == '/' ? "" : "/") + kBundledCaName);
  }
  Store system = openStore(system_ca_file);
  // One buffer of the final size: the stores go straight into it.
  std::string pem;
  pem.reserve(bundled.size + 1 + system.size);
  appendStore(bundled, pem);
  const size_t bundle_end = pem.size();
  if (bundle_end > 0 && pem.back() != '\n') pem += '\n';
  const size_t system_start = pem.size();
  appendStore(system, pem);
  if (pem.size() == system_start) pem.resize(bundle_end);  // no store: no line end for it
  return pem;
}

}  // namespace opds::app
