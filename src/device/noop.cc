/*
 * Maps the two library destinations onto folders under the base path and writes progress lines to
 * the configured stream.
 */
#include "device/noop.h"

#include "base/files.h"

namespace opds::device {

std::string Noop::Dir(const std::string& format) {
  // Formats that DestinationDir sends to kDocumentsDir go to base/documents; all others go to
  // base/books.
  if (DestinationDir(format) == kDocumentsDir) return JoinPath(base_, "documents");
  return JoinPath(base_, "books");
}

std::string Noop::StateDir() { return JoinPath(base_, ".opds"); }

void Noop::WriteLine(const std::string& line) { WriteLineTo(out_, line); }

}  // namespace opds::device
