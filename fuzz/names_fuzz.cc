// Book names: the input is split at NUL bytes into a title, an author and a
// link address. Whatever they hold, the name is one valid UTF-8 file name
// that fits the file system with every suffix added to it later.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/format.h"
#include "catalog/format.h"
#include "library/name.h"

namespace {

std::string_view Next(std::string_view* text) {
  size_t nul = text->find('\0');
  std::string_view part = text->substr(0, nul);
  text->remove_prefix(nul == std::string_view::npos ? text->size() : nul + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string title(Next(&text)), author(Next(&text)), href(Next(&text));
  opds::catalog::Link link{.Rel = "http://opds-spec.org/acquisition", .Href = href, .Type = ""};
  std::string format = opds::catalog::Format(link);
  for (char c : format) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) std::abort();
  }
  if (format.empty()) format = "bin";
  std::string name = opds::library::safeName(title, author, format);
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) std::abort();
  if (name.empty()) std::abort();
  // " [123456]", " (21)" and ".part.meta" come on top of it.
  if (format.size() <= 32 && name.size() + 9 + 5 + 10 > 255) std::abort();
  for (size_t i = 0; i < name.size();) {
    bool valid = true;
    opds::DecodeRune(name, &i, &valid);
    if (!valid) std::abort();
  }
  if (opds::library::idToken(title).size() != 6) std::abort();
  return 0;
}
