#include "browser/formats.h"

#include <set>
#include <string>

#include "catalog/format.h"
#include "library/name.h"

namespace opds::browser {
namespace {

std::string formatOf(const catalog::Link& link) {
  std::string f = catalog::Format(link);
  return f.empty() ? "bin" : f;
}

}  // namespace

std::vector<catalog::Link> distinctFormatLinks(const catalog::Entry& entry) {
  std::vector<catalog::Link> out;
  std::set<std::string> seen;
  for (auto& link : entry.Acquisitions()) {
    if (seen.insert(formatOf(link)).second) out.push_back(link);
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

bool anyFormatPresent(device::Device& dev, const catalog::Entry& entry) {
  for (const auto& link : downloadableFormats(distinctFormatLinks(entry))) {
    const std::string format = formatOf(link);
    auto dest = library::resolveDest(dev.Dir(format), entry.Title, entry.Author, format,
                                     link.Length, entry.ID);
    if (dest && dest->exists) return true;
  }
  return false;
}

}  // namespace opds::browser
