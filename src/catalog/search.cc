#include "catalog/search.h"

#include <optional>

#include "base/format.h"
#include "base/strings.h"
#include "catalog/xml_reader.h"

namespace opds::catalog {
namespace {

constexpr std::string_view kPlaceholder = "{searchTerms}";

class OpenSearchReader : public XmlReader {
 public:
  Status Run(std::string_view data) { return Read(data); }
  const std::optional<std::string>& tmpl() const { return template_; }

 protected:
  Status StartElement(std::string_view name, const char** attrs, int depth) override {
    std::string_view local = LocalName(name);
    if (depth == 1 && local != "OpenSearchDescription") {
      return Unexpected(Errorf("expected element <OpenSearchDescription> but have <%s>", local));
    }
    if (depth != 2 || local != "Url" || template_) return Ok();
    std::string_view tmpl;
    for (; *attrs != nullptr; attrs += 2) {
      if (LocalName(attrs[0]) == "template") tmpl = attrs[1];
    }
    if (!TrimSpace(tmpl).empty()) template_.emplace(tmpl);
    return Ok();
  }
  void EndElement(int) override {}

 private:
  std::optional<std::string> template_;
};

}  // namespace

Result<std::string> ParseOpenSearch(std::string_view data) {
  OpenSearchReader reader;
  if (Status s = reader.Run(data); !s) {
    return Unexpected(Errorf("parse opensearch description: %w", s.error()));
  }
  if (!reader.tmpl())
    return Unexpected(Error("parse opensearch description: no Url template found"));
  return *reader.tmpl();
}

std::string SearchURL(std::string_view tmpl, std::string_view query) {
  size_t at = tmpl.find(kPlaceholder);
  if (at == std::string_view::npos) return std::string(tmpl);
  std::string out(tmpl.substr(0, at));
  out += percentEncode(query);
  out += tmpl.substr(at + kPlaceholder.size());
  return out;
}

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string percentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (isUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace opds::catalog
