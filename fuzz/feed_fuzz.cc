// The feed parser on arbitrary bytes: it must fail cleanly or keep its
// documented promises (every entry titled, every link with an address).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "catalog/feed.h"
#include "catalog/format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto feed = opds::catalog::Parse(text, "http://example.org/opds/root.xml");
  if (!feed) return 0;
  for (const auto& entry : (*feed)->Entries) {
    if (entry.Title.empty() || entry.Links.empty()) std::abort();
    for (const auto& link : entry.Links) {
      if (link.Href.empty()) std::abort();
    }
    (void)opds::catalog::PreferredFormat(entry);
    (void)entry.NavHref();
  }
  return 0;
}
