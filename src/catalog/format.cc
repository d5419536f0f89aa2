#include "catalog/format.h"

#include <iterator>
#include <string_view>
#include <utility>

#include "base/strings.h"
#include "catalog/uri.h"

namespace opds::catalog {
namespace {

constexpr std::pair<std::string_view, std::string_view> kFormatByMIME[] = {
    {"application/epub+zip", "epub"},
    {"application/pdf", "pdf"},
    {"application/x-mobipocket-ebook", "mobi"},
    {"application/vnd.amazon.mobi8-ebook", "azw3"},
    {"application/vnd.amazon.ebook", "azw3"},
    {"application/x-mobi8-ebook", "azw3"},
    {"application/x-cbz", "cbz"},
    {"application/vnd.comicbook+zip", "cbz"},
    {"text/plain", "txt"},
};

// Best first; other formats are never preferred over these.
constexpr std::string_view kFormatPreference[] = {"azw3", "mobi", "pdf", "epub"};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// ParseUriReference has checked the escapes.
std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::string FormatOfType(std::string_view type) {
  type = TrimSpace(type.substr(0, type.find(';')));
  // The keys are ASCII, and no other character lowers to ASCII: comparing
  // ASCII letters without case is comparing the lowered type.
  for (const auto& [key, name] : kFormatByMIME) {
    if (EqualFold(type, key)) return std::string(name);
  }
  return {};
}

std::string Format(const Link& link) {
  if (std::string format = FormatOfType(link.Type); !format.empty()) return format;
  std::optional<UriParts> uri = ParseUriReference(link.Href);
  if (!uri) return {};
  std::string path = percentDecode(uri->path);
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  std::string ext = ToLower(std::string_view(path).substr(dot + 1));
  // The format becomes a file extension and a printed word: anything but
  // letters and digits (an escaped NUL, a newline, a slash) tells nothing.
  for (char c : ext) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return {};
  }
  return ext;
}

std::optional<Link> PreferredFormat(const Entry& entry) {
  // Called for every entry of every page: the links are looked at in
  // place, and only the one chosen is copied.
  const Link* best = nullptr;
  size_t best_rank = std::size(kFormatPreference);  // none of the preferred
  for (const Link& link : entry.Links) {
    if (!isBookLink(link)) continue;
    if (best == nullptr) best = &link;
    // Each link's format is told once; the first link of the best rank wins.
    std::string format = Format(link);
    for (size_t rank = 0; rank < best_rank; ++rank) {
      if (format == kFormatPreference[rank]) {
        best = &link;
        best_rank = rank;
        break;
      }
    }
    if (best_rank == 0) break;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

}  // namespace opds::catalog
