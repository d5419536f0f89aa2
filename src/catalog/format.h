#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "catalog/feed.h"

namespace opds::catalog {

// The short lower-case format name of a link ("epub", "azw3", "mobi", "pdf",
// "cbz", "txt"): from its media type when the type is a known book type,
// else the extension of its href's path ("fb2") when that is made of ASCII
// letters and digits only; empty when neither tells.
std::string Format(const Link& link);

// The format name a media type names ("application/epub+zip" gives "epub"),
// parameters and case ignored; empty when it is no known book type.
std::string FormatOfType(std::string_view type);

// The acquisition link the sync downloads, among the links to a book file
// (Entry::Acquisitions): the first link of the best format in the order
// azw3, mobi, pdf, epub; else the first such link whatever its format.
// nullopt when the entry has none (no acquisition link, or only links to
// shop, loan or sample pages).
std::optional<Link> PreferredFormat(const Entry& entry);

}  // namespace opds::catalog
