// The OpenSearch description parser and the search address built from what
// it finds.
#include <cstdint>
#include <string_view>

#include "catalog/search.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tmpl = opds::catalog::ParseOpenSearch(text);
  if (tmpl) (void)opds::catalog::SearchURL(*tmpl, "pride & prejudice ü");
  (void)opds::catalog::SearchURL(text, "q");
  return 0;
}
