#pragma once

#include <vector>

#include "catalog/feed.h"
#include "device/device.h"
#include "library/record.h"

// Which formats of a book the format dialog offers, and whether the device
// has one of them. Plain functions; the loop's thread (they read the
// device's folders).
namespace opds::browser {

// One acquisition link per distinct format (Format, "bin" when empty), the
// first of each in document order.
std::vector<catalog::Link> distinctFormatLinks(const catalog::Entry& entry);

// The links the dialog offers: every link whose Format is not "epub".
std::vector<catalog::Link> downloadableFormats(const std::vector<catalog::Link>& links);

// Whether any format the dialog would offer is on the device already
// (library::resolveLink, for the entry as listed in `catalog`). Creates
// nothing; a lookup error counts as absent.
bool anyFormatPresent(device::Device& dev, const library::CatalogRef& catalog,
                      const catalog::Entry& entry);

}  // namespace opds::browser
