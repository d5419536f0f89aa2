/*
 * Chooses the font file from an ordered list of system font paths. ResolveFont returns the first
 * path that stat finds and that is not a folder.
 */
#include "ui/font.h"

#include <sys/stat.h>

#include "base/format.h"

namespace opds::ui {

std::vector<std::string> DefaultFontCandidates() {
  return {
      "/usr/java/lib/fonts/Bookerly-Regular.ttf",
      "/usr/java/lib/fonts/Amazon-Ember-Regular.ttf",
      "/usr/java/lib/fonts/AmazonEmberBold-Regular.ttf",
  };
}

Result<std::string> ResolveFont(const std::vector<std::string>& candidates) {
  for (const auto& path : candidates) {
    struct stat st {};
    // stat follows links, so a dangling link is skipped and a link to a file counts. Only folders
    // are rejected, so other kinds of file pass.
    if (stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return path;
  }
  // The count is the list's size: 0 for an empty list.
  return Unexpected(Errorf("no usable font among %d candidates", candidates.size()));
}

}  // namespace opds::ui
