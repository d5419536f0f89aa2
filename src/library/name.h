#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// The format a link's book is stored in: catalog::Format, or "bin" when it
// tells none. The one place that rule lives.
std::string BookFormat(const catalog::Link& link);

// Where a book goes in dir and whether it is already there.
struct Dest {
  std::string path;
  bool exists = false;
  // resolveLink, for a book not there: the link as the record keeps it
  // (RelativeLink), when the lookup worked it out.
  std::optional<std::string> rel;
};

// What the record of downloads says about the files under a name: the
// record, the library's root its paths are relative to, and the link being
// looked up.
struct Known {
  const Record& record;
  const std::string& root;
  std::string_view href;
};

// The path for a book in dir: the plain name, or with a numbered suffix
// when another book holds it or something other than a regular file (a
// link, a folder) does, or with the id token when no length is stated.
// Fails only when 21 names are all taken.
//
// A candidate file is the book when no length is stated or its size
// equals length. With `known`, a file the record lists at its recorded size
// is another book when both identifiers are known and differ, and this
// book when the identifiers or the links are the same.
[[nodiscard]] Result<Dest> resolveDest(const std::string& dir, const std::string& title,
                                       const std::string& author, const std::string& format,
                                       int64_t length, const std::string& id,
                                       const Known* known = nullptr);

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

// Where the book file of one of the entry's acquisition links goes, and
// whether it is there already. In this order: a file the device's record
// lists for the same catalog, entry identifier and format, still at its
// recorded size (whatever its name, link, host or key now); then one it
// lists for the same link (absolute, or relative to the catalog's address
// for the same catalog); then resolveDest in the device folder for the
// format. The sync, the dry run, the list marks and the format dialog all
// decide through this.
[[nodiscard]] Result<Dest> resolveLink(device::Device& dev, const CatalogRef& catalog,
                                       const catalog::Entry& entry, const catalog::Link& link);

// Whether the book of this entry, in its preferred format, is on the device
// already (resolveLink). Creates nothing; a lookup error counts as not
// present.
bool entryPresent(device::Device& dev, const CatalogRef& catalog, const catalog::Entry& entry);

}  // namespace opds::library
