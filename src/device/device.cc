/*
 * Picks the e-reader folder for a book's format and writes flushed progress lines; Kindle calls
 * both.
 */
#include "device/device.h"

namespace opds::device {

std::string DestinationDir(const std::string& format) {
  if (format == "pdf" || format == "txt" || format == "azw3" || format == "mobi") {
    return kDocumentsDir;
  }
  return kBooksDir;
}

void WriteLineTo(std::FILE* out, const std::string& line) {
  if (out == nullptr) out = stdout;
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

}  // namespace opds::device
