/*
 * Finds the fbink executable by trying fixed install paths with a file test, then searching PATH.
 * resolveFbink takes both checks as functions, so tests can supply their own. findFbink passes it
 * the real candidates, isExecutableFile and LookPath.
 */
#include "ui/find_fbink.h"

#include "base/format.h"
#include "base/process.h"

namespace opds::ui {

// A function-local static, built on the first call and returned by reference afterward.
const std::vector<std::string>& fbinkCandidates() {
  static const std::vector<std::string> kCandidates = {
      "/mnt/us/libkh/bin/fbink",
      "/var/local/kmc/bin/fbink",
  };
  return kCandidates;
}

Result<std::string> findFbink() {
  return resolveFbink(fbinkCandidates(), isExecutableFile, LookPath);
}

Result<std::string> resolveFbink(const std::vector<std::string>& candidates,
                                 const ExecutableTest& isExecutable, const PathLookup& lookPath) {
  for (const auto& path : candidates) {
    if (isExecutable(path)) return path;
  }
  // An empty result counts as not found. A lookup error is dropped, and the error below names only
  // the candidates.
  if (auto found = lookPath("fbink"); found && !found->empty()) return *found;
  std::string tried;
  for (const auto& path : candidates) {
    if (!tried.empty()) tried += ", ";
    tried += path;
  }
  // %w wraps the base error, so its cause reads "fbink not found". With no candidates, the list
  // part is empty.
  return Unexpected(Errorf("%w (tried %s and PATH)", Error("fbink not found"), tried));
}

bool isExecutableFile(const std::string& path) { return IsExecutableFile(path); }

}  // namespace opds::ui
