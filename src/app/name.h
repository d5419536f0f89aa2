#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace opds::app {

// The file name (no folder) of a book: "Author - Title.format", cleaned of
// characters that file systems refuse, at most 120 characters before the
// extension, "untitled" when nothing is left.
std::string safeName(const std::string& title, const std::string& author, const std::string& format);

// Six lower-case hexadecimal digits of the SHA-1 of an entry id.
std::string idToken(const std::string& id);

// Where a book goes in dir and whether it is already there.
struct Dest {
  std::string path;
  bool exists = false;
};

// The path for a book in dir: the plain name, or with a numbered suffix
// when a file of another size holds it (length > 0), or with the id token
// when no length is stated. Fails only when 21 names are all taken.
[[nodiscard]] Result<Dest> resolveDest(const std::string& dir, const std::string& title,
                                       const std::string& author, const std::string& format,
                                       int64_t length, const std::string& id);

}  // namespace opds::app
