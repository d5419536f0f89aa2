#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace opds::ui {

// Where the fbink tool is installed on the Kindle, in the order tried
// before the executable search path.
const std::vector<std::string>& fbinkCandidates();

// The fbink executable: the first installed candidate, else "fbink" on PATH.
// Fails with "fbink not found (tried A, B and PATH)".
[[nodiscard]] Result<std::string> findFbink();

using ExecutableTest = std::function<bool(const std::string& path)>;
using PathLookup = std::function<Result<std::string>(const std::string& name)>;

// The first candidate that `isExecutable` accepts, else what `lookPath`
// finds for "fbink" (when it is not empty). The error, "fbink not found"
// wrapped as "%w (tried %s and PATH)", names the candidates.
[[nodiscard]] Result<std::string> resolveFbink(const std::vector<std::string>& candidates,
                                               const ExecutableTest& isExecutable,
                                               const PathLookup& lookPath);

// Whether `path` (links followed) is a regular file with an execute bit.
bool isExecutableFile(const std::string& path);

}  // namespace opds::ui
