#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace opds::app {

// The folder of the extension on the e-reader, home of the browser's log.
inline constexpr const char* kExtensionDir = "/mnt/us/extensions/opds";

// The command line's values, as run takes them.
struct RunArgs {
  std::string config_path;
  std::string local_dir;  // empty: on the e-reader
  bool dry_run = false;
  int64_t limit = 0;
  bool browse = false;
};

// Builds the device, the signal-cancelled context, the configuration and
// the two HTTP clients, then runs the sync or hands over to the browser.
// Returns the error main prints; books that failed do not make it fail.
[[nodiscard]] Status run(const RunArgs& args);

}  // namespace opds::app
