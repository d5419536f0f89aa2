/*
 * Rewrites the query of a book-feed URL so that it asks for kPerPage entries per page. withPerPage
 * parses the URL with ParseUriReference and splits the query on '&' into name/value pairs decoded
 * by unescape. It drops every per_page pair, appends the fixed one and stable-sorts the pairs by
 * name. Each side is then re-encoded with escape, and ComposeUri rebuilds the URL from the other
 * parsed parts.
 */
#include "catalog/feedurl.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "catalog/uri.h"

namespace opds::catalog {
namespace {

// Gives -1 for a non-hex character, so unescape can check both digits before it decodes anything.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query component decoded: "+" is a blank, "%XX" a byte.
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
               hexValue(s[i + 2]) >= 0) {
      // For example "%C3" gives 12 * 16 + 3 = 195; a "%" that is not followed by two hex digits
      // falls through and is copied as it is.
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The form-encoding of a query component: unreserved characters stay, a
// blank becomes "+", every other byte "%XX".
std::string escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    // Unsigned, so a byte such as 0xE9 splits into kHex[14] and kHex[9], giving "%E9", instead of
    // shifting a negative char.
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
        b == '_' || b == '.' || b == '~') {
      out += c;
    } else if (b == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

}  // namespace

std::string withPerPage(const std::string& url, Kind kind) {
  if (kind != KindAcquisition) return url;
  auto parts = ParseUriReference(url);
  if (!parts) return url;

  std::vector<std::pair<std::string, std::string>> params;
  std::string_view query = parts->query;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pairs, from "&&" or a leading "&", are dropped; a bare name such as "a" keeps an empty
    // value and is written back as "a=".
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string name = unescape(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : unescape(pair.substr(eq + 1));
    if (name == "per_page") continue;
    params.emplace_back(std::move(name), std::move(value));
  }
  params.emplace_back("per_page", std::to_string(kPerPage));
  // Stable, so repeated names keep their order: "z=2&z=1" stays z=2 before z=1.
  std::stable_sort(params.begin(), params.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string encoded;
  for (const auto& [name, value] : params) {
    if (!encoded.empty()) encoded += '&';
    encoded += escape(name) + "=" + escape(value);
  }
  parts->query = encoded;
  parts->has_query = true;
  return ComposeUri(*parts);
}

}  // namespace opds::catalog
