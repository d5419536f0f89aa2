#include "catalog/format.h"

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
  std::string mime = ToLower(TrimSpace(type.substr(0, type.find(';'))));
  for (const auto& [key, name] : kFormatByMIME) {
    if (mime == key) return std::string(name);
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
  std::vector<Link> links = entry.Acquisitions();
  if (links.empty()) return std::nullopt;
  for (std::string_view want : kFormatPreference) {
    for (const Link& l : links) {
      if (Format(l) == want) return l;
    }
  }
  return links.front();
}

}  // namespace opds::catalog
