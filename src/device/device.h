#pragma once

#include <cstdio>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"

namespace opds::device {

// The e-reader's two library folders.
inline constexpr const char* kDocumentsDir = "/mnt/us/documents";
inline constexpr const char* kBooksDir = "/mnt/us/opds-books";

// The extension's folder on the e-reader: the feeds file, the record of
// downloads, the logs, the cover cache and the screenshots.
inline constexpr const char* kExtensionDir = "/mnt/us/extensions/opds";

// The e-reader folder for a book of `format`: the documents folder for
// exactly "pdf", "txt", "azw3" and "mobi", the books folder for anything
// else (case-sensitive).
std::string DestinationDir(const std::string& format);

// Writes line and a line feed to out (standard output when null) in one
// write, flushed so that progress shows as it happens. Errors are ignored:
// a progress line is not worth failing for.
void WriteLineTo(std::FILE* out, const std::string& line);

// What is particular to the machine the program runs on: where books go,
// where progress lines are written, preparing for network work and
// re-indexing the library.
class Device {
 public:
  virtual ~Device() = default;

  // The folder for a book of `format`. Creates nothing.
  virtual std::string Dir(const std::string& format) = 0;
  // Writes one progress line (a line feed is added).
  virtual void WriteLine(const std::string& line) = 0;
  // Asks the e-reader to rescan its library.
  [[nodiscard]] virtual Status Reindex() = 0;
  // Prepares the machine for network work; ctx cuts a wait short.
  [[nodiscard]] virtual Status Start(const ContextPtr& ctx) = 0;
  // Undoes Start; safe after a failed Start and more than once.
  virtual void Stop() = 0;
  // The folder for the program's own records (such as the record of the
  // books it downloaded), outside what the e-reader's library shows; empty
  // when the machine keeps none. Creates nothing.
  virtual std::string StateDir() { return ""; }
  // The folder the library's book folders lie in (the e-reader's storage, or
  // the off-device folder), so that a book's place can be told relative to
  // it whatever path reaches the library; empty when there is none.
  virtual std::string LibraryRoot() { return ""; }

  // Formats one progress line printf-style and writes it.
  template <typename... A>
  void Logf(std::string_view format, const A&... args) {
    WriteLine(Sprintf(format, args...));
  }
};

}  // namespace opds::device
