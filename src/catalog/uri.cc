#include "catalog/uri.h"

#include <array>
#include <cstdint>
#include <vector>

#include "base/strings.h"

namespace opds::catalog {
namespace {

constexpr bool isAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHex(unsigned char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// unreserved and sub-delims of RFC 3986.
constexpr ByteSet kUnreservedOrSubDelim = AlnumAnd("-._~!$&'()*+,;=");
// Bytes that may stand as they are in a path, query or fragment. The rest
// (space, non-ASCII, "#<>\^`{|}) are written percent-encoded; a '#' can only
// be met inside a fragment, where it must not read as a second one.
constexpr ByteSet kLiteral = AlnumAnd("-._~!$&'()*+,;=:@/?%[]");

bool isUnreservedOrSubDelim(unsigned char c) { return kUnreservedOrSubDelim[c]; }

// True when every "%" starts a two-digit hexadecimal escape and no byte is a
// control character.
bool validText(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (isControl(c)) return false;
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
      i += 2;
    }
  }
  return true;
}

bool validScheme(std::string_view s) {
  if (s.empty() || !isAlpha(s[0])) return false;
  for (unsigned char c : s) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// userinfo@host:port, where host may be an IP literal in brackets. Non-ASCII
// bytes are let through for internationalised host names.
bool validAuthority(std::string_view a) {
  if (!validText(a)) return false;
  size_t at = a.rfind('@');
  std::string_view hostport = at == std::string_view::npos ? a : a.substr(at + 1);
  if (at != std::string_view::npos) {
    for (unsigned char c : a.substr(0, at)) {
      if (!isUnreservedOrSubDelim(c) && c != ':' && c != '%' && c < 0x80) return false;
    }
  }
  std::string_view host = hostport;
  std::string_view port;
  bool has_port = false;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return false;
    host = hostport.substr(1, close - 1);
    for (unsigned char c : host) {
      if (!isHex(c) && c != ':' && c != '.' && !isUnreservedOrSubDelim(c)) return false;
    }
    std::string_view rest = hostport.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      has_port = true;
      port = rest.substr(1);
    }
  } else {
    size_t colon = hostport.rfind(':');
    if (colon != std::string_view::npos) {
      host = hostport.substr(0, colon);
      port = hostport.substr(colon + 1);
      has_port = true;
    }
    for (unsigned char c : host) {
      if (!isUnreservedOrSubDelim(c) && c != '%' && c < 0x80) return false;
    }
  }
  if (has_port) {
    for (unsigned char c : port) {
      if (!isDigit(c)) return false;
    }
  }
  return true;
}

// Bytes that end a component: bit 0 for ":/?#" (the scheme), bit 1 for
// "/?#" (the authority), bit 2 for "?#" (the path), bit 3 for "#".
constexpr auto kEnds = [] {
  std::array<uint8_t, 256> t{};
  t[':'] = 1;
  t['/'] = 1 | 2;
  t['?'] = 1 | 2 | 4;
  t['#'] = 1 | 2 | 4 | 8;
  return t;
}();

// The index of the first byte of `s` whose kEnds entry has `bit`, or s.size().
size_t findEnd(std::string_view s, uint8_t bit) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (kEnds[static_cast<unsigned char>(s[i])] & bit) return i;
  }
  return s.size();
}

// True when some segment of `path` is "." or "..", the only case in which
// RemoveDotSegments changes anything.
bool hasDotSegment(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    if (seg == "." || seg == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::optional<UriParts> ParseUriReference(std::string_view text) {
  UriParts p;
  std::string_view rest = text;
  // scheme: everything before the first ':' that comes before any "/?#".
  size_t delim = findEnd(rest, 1);
  if (delim < rest.size() && rest[delim] == ':') {
    // A relative reference cannot have a colon in its first segment, so a
    // bad scheme makes the whole reference invalid.
    if (!validScheme(rest.substr(0, delim))) return std::nullopt;
    p.scheme = rest.substr(0, delim);
    p.has_scheme = true;
    rest.remove_prefix(delim + 1);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t end = findEnd(rest, 2);
    p.authority = rest.substr(0, end);
    p.has_authority = true;
    if (!validAuthority(p.authority)) return std::nullopt;
    rest.remove_prefix(end);
  }
  size_t end = findEnd(rest, 4);
  p.path = rest.substr(0, end);
  rest.remove_prefix(end);
  if (!rest.empty() && rest[0] == '?') {
    end = findEnd(rest, 8);
    p.query = rest.substr(1, end - 1);
    p.has_query = true;
    rest.remove_prefix(end);
  }
  if (!rest.empty() && rest[0] == '#') {
    p.fragment = rest.substr(1);
    p.has_fragment = true;
  }
  if (!validText(p.path) || !validText(p.query) || !validText(p.fragment)) return std::nullopt;
  return p;
}

std::string ComposeUri(const UriParts& parts) {
  std::string out;
  out.reserve(parts.scheme.size() + parts.authority.size() + parts.path.size() +
              parts.query.size() + parts.fragment.size() + 5);
  if (parts.has_scheme) {
    out += AsciiLower(parts.scheme);
    out.push_back(':');
  }
  if (parts.has_authority) {
    out += "//";
    out += parts.authority;
  }
  AppendPercentEncoded(out, parts.path, kLiteral);
  if (parts.has_query) {
    out.push_back('?');
    AppendPercentEncoded(out, parts.query, kLiteral);
  }
  if (parts.has_fragment) {
    out.push_back('#');
    AppendPercentEncoded(out, parts.fragment, kLiteral);  // a '#' inside it becomes %23
  }
  return out;
}

std::string RemoveDotSegments(std::string_view in) {
  if (!hasDotSegment(in)) return std::string(in);
  std::string out;
  out.reserve(in.size());
  // The input buffer of section 5.2.4, consumed from the front.
  while (!in.empty()) {
    if (in.starts_with("../")) {  // A
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {  // B
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {  // C
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      size_t last = out.rfind('/');
      out.resize(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {  // D
      in = {};
    } else {  // E: move the first segment, with its leading '/', to the output.
      size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

std::string ResolveReference(const UriParts& base, const UriParts& ref) {
  UriParts t;
  std::string merged;  // backs t.path when it had to be built
  // Most hrefs have no dot segments: their path is used as it stands.
  auto setPath = [&](std::string_view path) {
    if (hasDotSegment(path)) {
      merged = RemoveDotSegments(path);
      path = merged;
    }
    t.path = path;
  };
  if (ref.has_scheme) {
    t = ref;
    setPath(ref.path);
  } else {
    t.scheme = base.scheme;
    t.has_scheme = base.has_scheme;
    if (ref.has_authority) {
      t.authority = ref.authority;
      t.has_authority = true;
      setPath(ref.path);
      t.query = ref.query;
      t.has_query = ref.has_query;
    } else {
      t.authority = base.authority;
      t.has_authority = base.has_authority;
      if (ref.path.empty()) {
        t.path = base.path;
        t.query = ref.has_query ? ref.query : base.query;
        t.has_query = ref.has_query || base.has_query;
      } else {
        if (ref.path[0] == '/') {
          setPath(ref.path);
        } else {
          // merge (section 5.2.3)
          if (base.has_authority && base.path.empty()) {
            merged = "/";
          } else {
            size_t slash = base.path.rfind('/');
            if (slash != std::string_view::npos) merged = base.path.substr(0, slash + 1);
          }
          merged += ref.path;
          if (hasDotSegment(merged)) merged = RemoveDotSegments(merged);
          t.path = merged;
        }
        t.query = ref.query;
        t.has_query = ref.has_query;
      }
    }
  }
  t.fragment = ref.fragment;
  t.has_fragment = ref.has_fragment;
  return ComposeUri(t);
}

std::string ResolveURL(std::string_view base, std::string_view href) {
  std::optional<UriParts> b;
  if (!base.empty()) b = ParseUriReference(base);
  return ResolveURL(b, href);
}

std::string ResolveURL(const std::optional<UriParts>& base, std::string_view href) {
  href = TrimSpace(href);
  if (href.empty()) return {};
  std::optional<UriParts> ref = ParseUriReference(href);
  if (!ref) return {};
  return base ? ResolveReference(*base, *ref) : ComposeUri(*ref);
}

std::string ResolveTemplateURL(std::string_view base, std::string_view tmpl) {
  // Each "{name}" stands aside as a marker of unreserved characters while
  // the rest is resolved, so that its braces are not percent-encoded.
  std::vector<std::string> params;
  std::string marked;
  tmpl = TrimSpace(tmpl);
  for (size_t i = 0; i < tmpl.size();) {
    size_t close = tmpl[i] == '{' ? tmpl.find('}', i) : std::string_view::npos;
    if (close == std::string_view::npos) {
      marked.push_back(tmpl[i++]);
      continue;
    }
    marked += "OPDSTPL" + std::to_string(params.size()) + "X";
    params.emplace_back(tmpl.substr(i, close - i + 1));
    i = close + 1;
  }
  std::string out = ResolveURL(base, marked);
  // Last first, so that marker 1 is not found inside marker 10.
  for (size_t k = params.size(); k-- > 0;) {
    std::string marker = "OPDSTPL" + std::to_string(k) + "X";
    size_t at = out.find(marker);
    if (at != std::string::npos) out.replace(at, marker.size(), params[k]);
  }
  return out;
}

}  // namespace opds::catalog
