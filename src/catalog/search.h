#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace opds::catalog {

// The search URL template of an OpenSearch description document: of the
// <Url>s whose template is not blank, the first typed as an Atom feed, else
// the first. A relative template is resolved against `base`, the address
// the description was served from (ResolveTemplateURL); without a base it
// is returned exactly as written. Fails with "parse opensearch description: ..." when
// the document does not read (the same strict rules as Parse) or its root
// is not <OpenSearchDescription>, and with "parse opensearch description:
// no Url template found" when no <Url> has a template.
[[nodiscard]] Result<std::string> ParseOpenSearch(std::string_view data,
                                                  std::string_view base = {});

// Whether a search link's type names an Atom feed, so that its href is a
// search URL template itself rather than an OpenSearch description.
bool isAtomType(std::string_view type);

// `tmpl` with its first "{searchTerms}" replaced by the percent-encoded
// query and every optional parameter ("{startPage?}", "{os:count?}")
// replaced by nothing; other parameters stay as they are. Not resolved
// against any base.
std::string SearchURL(std::string_view tmpl, std::string_view query);

// Every byte of `text` that is not unreserved as "%XX" (upper-case hex): a
// space gives "%20", never "+".
std::string percentEncode(std::string_view text);
// RFC 3986 unreserved: A-Z, a-z, 0-9, "-", ".", "_", "~".
bool isUnreserved(unsigned char c);

}  // namespace opds::catalog
