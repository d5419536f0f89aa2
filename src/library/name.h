#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "catalog/feed.h"
#include "device/device.h"
#include "library/record.h"

namespace opds::library {

// The file name (no folder) of a book: "Author - Title.format", cleaned of
// characters that file systems refuse, at most 120 characters before the
// extension and short enough in bytes that every name derived from it
// (resolveDest's suffixes, the staging files) fits 255 bytes, "untitled"
// when nothing is left.
std::string safeName(const std::string& title, const std::string& author,
                     const std::string& format);

// Six lower-case hexadecimal digits of the SHA-1 of an entry id.
std::string idToken(const std::string& id);

// Where a book goes in dir and whether it is already there.
struct Dest {
  std::string path;
  bool exists = false;
};

// The path for a book in dir: the plain name, or with a numbered suffix
// when another book holds it or something other than a regular file (a
// link, a folder) does, or with the id token when no length is stated.
// Fails only when 21 names are all taken.
//
// A candidate file that `record` says this program downloaded from `href`
// (and that still has the size written) is the book whatever its size; one
// it downloaded from another link is another book. A file the record does
// not know is the book when no length is stated or its size equals length.
[[nodiscard]] Result<Dest> resolveDest(const std::string& dir, const std::string& title,
                                       const std::string& author, const std::string& format,
                                       int64_t length, const std::string& id,
                                       const Record* record = nullptr,
                                       const std::string& href = "");

// The link an entry's book is stored from, its format ("bin" when nothing
// tells) and the device folder for it.
struct BookDest {
  catalog::Link link;
  std::string format;
  std::string folder;
};

// The entry's preferred acquisition link (PreferredFormat) with its format
// and folder; nullopt when the entry has none.
std::optional<BookDest> destFor(device::Device& dev, const catalog::Entry& entry);

// Where the book file of one of the entry's acquisition links goes in the
// device folder for its format, and whether it is there already, by the
// device's record of downloads (deviceRecord) and then by name and size.
// The sync, the list marks and the format dialog all decide through this.
[[nodiscard]] Result<Dest> resolveLink(device::Device& dev, const catalog::Entry& entry,
                                       const catalog::Link& link);

// Whether the book of this entry, in its preferred format, is on the device
// already (resolveLink). Creates nothing; a lookup error counts as not
// present.
bool entryPresent(device::Device& dev, const catalog::Entry& entry);

}  // namespace opds::library
