#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace opds::catalog {

// The five components of a URI reference (RFC 3986 section 3), as views into
// the text they were parsed from. An absent component differs from an empty
// one: "http://a/b?" has an empty query, "http://a/b" has none.
struct UriParts {
  std::string_view scheme;
  std::string_view authority;
  std::string_view path;
  std::string_view query;
  std::string_view fragment;
  bool has_scheme = false;
  bool has_authority = false;
  bool has_query = false;
  bool has_fragment = false;
};

// Splits `text` into its components (RFC 3986 appendix B) and checks them.
// nullopt when the text holds a control character, a "%" not followed by two
// hexadecimal digits, a scheme that is not ALPHA *(ALPHA / DIGIT / "+" / "-"
// / "."), or an authority with a character no host can have or a port that is
// not a number. Spaces and non-ASCII bytes in the path, query and fragment
// are accepted (ComposeUri encodes them). The result points into `text`.
[[nodiscard]] std::optional<UriParts> ParseUriReference(std::string_view text);

// The text form of `parts` (RFC 3986 section 5.3): the scheme in lower case,
// and every byte of the path, query and fragment that a URI cannot hold (a
// space, a non-ASCII byte, one of "#<>\^`{|}) percent-encoded.
std::string ComposeUri(const UriParts& parts);

// The target of `ref` resolved against `base` (RFC 3986 section 5.2.2, the
// strict form: a reference with a scheme is never taken as relative), in
// the text form of ComposeUri.
std::string ResolveReference(const UriParts& base, const UriParts& ref);

// `path` with its "." and ".." segments removed (RFC 3986 section 5.2.4).
std::string RemoveDotSegments(std::string_view path);

// `href`, trimmed of white space, resolved against the URL `base`; empty
// when `href` is blank or does not parse. An empty or unparsable `base` means no base: the
// reference is returned in its own text form.
std::string ResolveURL(std::string_view base, std::string_view href);
// As above with the base parsed already (nullopt: no base), for callers that
// resolve many references against one base.
std::string ResolveURL(const std::optional<UriParts>& base, std::string_view href);

// As ResolveURL for a URL template: its "{name}" parameters are kept as
// written (braces not encoded) while the rest is resolved, so that
// "search?q={searchTerms}" against "http://a/opds/" gives
// "http://a/opds/search?q={searchTerms}".
std::string ResolveTemplateURL(std::string_view base, std::string_view tmpl);

}  // namespace opds::catalog
