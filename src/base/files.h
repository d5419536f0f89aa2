#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace opds {

// Creates `path` and any missing parents with `mode` (less the umask).
// Succeeds when the folder already exists; "mkdir PATH: ..." otherwise.
[[nodiscard]] Status MkdirAll(const std::string& path, mode_t mode);

// Reads fd from its offset to the end; `name` names it in errors. Fails
// with "read NAME: ..." or, once more than max_bytes have come, with
// "read NAME: larger than SIZE". Does not close fd.
[[nodiscard]] Result<std::string> ReadAll(int fd, const std::string& name, size_t max_bytes);

// The whole file at `path`, read to its end (files under /proc and /sys
// report no size). Fails with "open PATH: ..." or as ReadAll.
[[nodiscard]] Result<std::string> ReadFile(const std::string& path, size_t max_bytes);

// `a` and `b` joined by one separator and cleaned (CleanPath); an empty
// side gives the other one cleaned.
std::string JoinPath(const std::string& a, const std::string& b);
// The shortest path naming the same file by lexical processing alone: no
// "." elements, doubled or trailing separators, or ".." that can be
// resolved; "." for an empty path.
std::string CleanPath(const std::string& path);
// Whether CleanPath gives path back as it is.
bool IsCleanPath(std::string_view path);

}  // namespace opds
