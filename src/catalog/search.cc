/*
 * Reads OpenSearch description documents and fills in search URL templates. OpenSearchReader is an
 * XmlReader whose StartElement callback checks the root and collects <Url> templates.
 * ParseOpenSearch runs it, wraps its errors and resolves the chosen template against the base.
 * SearchURL then substitutes a percent-encoded query into such a template.
 */
#include "catalog/search.h"

#include <optional>

#include "base/format.h"
#include "base/strings.h"
#include "catalog/uri.h"
#include "catalog/xml_reader.h"

namespace opds::catalog {
namespace {

constexpr std::string_view kPlaceholder = "{searchTerms}";
constexpr std::string_view kOptionalPlaceholder = "{searchTerms?}";

class OpenSearchReader : public XmlReader {
 public:
  Status Run(std::string_view data) { return Read(data); }
  // The first Atom template, else the first template.
  const std::optional<std::string>& tmpl() const { return atom_ ? atom_ : first_; }

 protected:
  // Depth 1 is the root, which must be <OpenSearchDescription>. Templates are taken only from
  // <Url> elements directly under it, and none after an Atom one has been found.
  Status StartElement(std::string_view name, const char** attrs, int depth) override {
    std::string_view local = LocalName(name);
    if (depth == 1 && local != "OpenSearchDescription") {
      return Unexpected(Errorf("expected element <OpenSearchDescription> but have <%s>", local));
    }
    if (depth != 2 || local != "Url" || atom_) return Ok();
    std::string_view tmpl, type;
    // The attributes come as name, value pairs, read two at a time until a null name; namespace
    // prefixes are dropped.
    for (; *attrs != nullptr; attrs += 2) {
      std::string_view attr = LocalName(attrs[0]);
      if (attr == "template") tmpl = attrs[1];
      if (attr == "type") type = attrs[1];
    }
    // A blank template is skipped, so it can be neither first_ nor atom_.
    if (TrimSpace(tmpl).empty()) return Ok();
    if (!first_) first_.emplace(tmpl);
    // Catalogs often list an HTML search page before the feed.
    if (isAtomType(type)) atom_.emplace(tmpl);
    return Ok();
  }
  void EndElement(int) override {}

 private:
  std::optional<std::string> first_;
  std::optional<std::string> atom_;
};

}  // namespace

// Parameters and surrounding blanks are cut and case is ignored: " Application/Atom+XML;
// profile=opds-catalog" is Atom.
bool isAtomType(std::string_view type) {
  type = TrimSpace(type.substr(0, type.find(';')));
  return EqualFold(type, "application/atom+xml");
}

Result<std::string> ParseOpenSearch(std::string_view data, std::string_view base) {
  OpenSearchReader reader;
  if (Status s = reader.Run(data); !s) {
    return Unexpected(Errorf("parse opensearch description: %w", s.error()));
  }
  if (!reader.tmpl())
    return Unexpected(Error("parse opensearch description: no Url template found"));
  if (base.empty()) return *reader.tmpl();
  return ResolveTemplateURL(base, *reader.tmpl());
}

std::string SearchURL(std::string_view tmpl, std::string_view query) {
  std::string out;
  // Room for the worst case, in which every query byte becomes three.
  out.reserve(tmpl.size() + query.size() * 3);
  bool filled = false;
  for (size_t i = 0; i < tmpl.size();) {
    std::string_view rest = tmpl.substr(i);
    // Only the first placeholder is filled; a later "{searchTerms}" stays as written.
    if (!filled && (rest.starts_with(kPlaceholder) || rest.starts_with(kOptionalPlaceholder))) {
      out += percentEncode(query);
      i += rest.starts_with(kPlaceholder) ? kPlaceholder.size() : kOptionalPlaceholder.size();
      filled = true;
      continue;
    }
    // An optional parameter the program has no value for is left empty:
    // sent as written it would reach the server as a literal "{x?}".
    size_t close = tmpl[i] == '{' ? tmpl.find('}', i) : std::string_view::npos;
    // For example, "q={searchTerms}&p={startPage?}" with "a b" gives "q=a%20b&p=". Neither "{}"
    // nor braces that contain another "{" count as optional parameters.
    if (close != std::string_view::npos && close > i + 1 && tmpl[close - 1] == '?' &&
        tmpl.substr(i + 1, close - i - 1).find('{') == std::string_view::npos) {
      i = close + 1;
      continue;
    }
    out.push_back(tmpl[i++]);
  }
  return out;
}

bool isUnreserved(unsigned char c) { return kUnreservedBytes[c]; }

std::string percentEncode(std::string_view text) { return PercentEncode(text, kUnreservedBytes); }

}  // namespace opds::catalog
