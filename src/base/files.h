#pragma once

#include <string>

#include <sys/types.h>

#include "base/error.h"

namespace opds {

// Creates `path` and any missing parents with `mode` (less the umask).
// Succeeds when the folder already exists; "mkdir PATH: ..." otherwise.
[[nodiscard]] Status MkdirAll(const std::string& path, mode_t mode);

}  // namespace opds
