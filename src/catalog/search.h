#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace opds::catalog {

// The search URL template of an OpenSearch description document: the
// template attribute of the first <Url> whose template is not blank,
// exactly as written. Fails with "parse opensearch description: ..." when
// the document does not read (the same strict rules as Parse) or its root
// is not <OpenSearchDescription>, and with "parse opensearch description:
// no Url template found" when no <Url> has a template.
[[nodiscard]] Result<std::string> ParseOpenSearch(std::string_view data);

// `tmpl` with its first "{searchTerms}" replaced by the percent-encoded
// query; other parameters stay as they are. Not resolved against any base.
std::string SearchURL(std::string_view tmpl, std::string_view query);

// Every byte of `text` that is not unreserved as "%XX" (upper-case hex): a
// space gives "%20", never "+".
std::string percentEncode(std::string_view text);
// RFC 3986 unreserved: A-Z, a-z, 0-9, "-", ".", "_", "~".
bool isUnreserved(unsigned char c);

}  // namespace opds::catalog
