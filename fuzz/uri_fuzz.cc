// RFC 3986 reference resolution: the input is split at its first newline
// into a base and a reference.
#include <cstdint>
#include <string_view>

#include "catalog/uri.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t nl = text.find('\n');
  std::string_view base =
      nl == std::string_view::npos ? "http://example.org/a/b?c" : text.substr(0, nl);
  std::string_view ref = nl == std::string_view::npos ? text : text.substr(nl + 1);
  (void)opds::catalog::ResolveURL(base, ref);
  (void)opds::catalog::RemoveDotSegments(ref);
  auto b = opds::catalog::ParseUriReference(base);
  auto r = opds::catalog::ParseUriReference(ref);
  if (r) (void)opds::catalog::ComposeUri(*r);
  if (b && r) (void)opds::catalog::ResolveReference(*b, *r);
  return 0;
}
