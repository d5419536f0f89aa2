#pragma once

#include <string>

#include "catalog/feed.h"

namespace opds::catalog {

// The page size the browser asks book feeds for.
inline constexpr int kPerPage = 45;

// For a feed of books (KindAcquisition), `url` with its query parameter
// "per_page" set to 45 (replacing any values it had) and the query written
// in the standard form: parameters sorted by name (their own order kept
// within a name), names and values percent-encoded. Any other kind, or a
// URL that does not parse, gives `url` unchanged. Pure.
std::string withPerPage(const std::string& url, Kind kind);

}  // namespace opds::catalog
