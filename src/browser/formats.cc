/*
 * Chooses what the format dialog offers. Acquisition links are first reduced to one per
 * library::BookFormat, then links whose catalog::Format is epub are dropped. anyFormatPresent runs
 * both steps and asks library::resolveLink whether any remaining link's file exists.
 */
#include "browser/formats.h"

#include <set>
#include <string>

#include "catalog/format.h"
#include "library/name.h"

namespace opds::browser {

std::vector<catalog::Link> distinctFormatLinks(const catalog::Entry& entry) {
  std::vector<catalog::Link> out;
  std::set<std::string> seen;
  for (auto& link : entry.Acquisitions()) {
    // insert reports false for a format already seen, so only the first link of each is kept.
    if (seen.insert(library::BookFormat(link)).second) out.push_back(link);
  }
  return out;
}

std::vector<catalog::Link> downloadableFormats(const std::vector<catalog::Link>& links) {
  std::vector<catalog::Link> out;
  for (const auto& link : links) {
    if (catalog::Format(link) != "epub") out.push_back(link);
  }
  return out;
}

bool anyFormatPresent(device::Device& dev, const library::CatalogRef& catalog,
                      const catalog::Entry& entry) {
  for (const auto& link : downloadableFormats(distinctFormatLinks(entry))) {
    // The same answer as the sync's.
    auto dest = library::resolveLink(dev, catalog, entry, link);
    // A failed lookup yields no value and counts as absent.
    if (dest && dest->exists) return true;
  }
  return false;
}

}  // namespace opds::browser
