#include "catalog/xml_reader.h"

// The entity-amplification limits are declared only for a library built with
// DTD support, as the system's is.
#ifndef XML_DTD
#define XML_DTD 1
#endif
#include <expat.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/format.h"
#include "base/strings.h"

namespace opds::catalog {
namespace {

constexpr int kMaxDepth = 10000;
// Input goes to expat in slices so that it never holds a copy of the whole
// document.
constexpr size_t kSlice = 64 * 1024;

struct ParserFree {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};
using ParserPtr = std::unique_ptr<XML_ParserStruct, ParserFree>;

bool predefinedEntity(std::string_view name) {
  return name == "lt" || name == "gt" || name == "amp" || name == "apos" || name == "quot";
}

// The first entity reference in the raw text of a start tag that is not a
// predefined entity ("&nbsp;"), or empty. In a well-formed tag a '&' only
// occurs as a reference inside an attribute value.
std::string_view unknownEntityIn(std::string_view tag) {
  for (size_t i = tag.find('&'); i != std::string_view::npos; i = tag.find('&', i + 1)) {
    if (i + 1 < tag.size() && tag[i + 1] == '#') continue;
    size_t end = tag.find(';', i);
    if (end == std::string_view::npos) return tag.substr(i);
    if (!predefinedEntity(tag.substr(i + 1, end - i - 1))) return tag.substr(i, end - i + 1);
  }
  return {};
}

}  // namespace

// The expat callbacks, with access to the reader's state.
struct XmlReader::Callbacks {
  static XmlReader* reader(void* data) { return static_cast<XmlReader*>(data); }
  static XML_Parser parser(XmlReader* r) { return static_cast<XML_Parser>(r->parser_); }

  static void Stop(XmlReader* r, const Error& err) {
    if (r->error_) return;
    XML_Parser p = parser(r);
    r->error_ = Errorf("line %d, column %d: %w", XML_GetCurrentLineNumber(p),
                       XML_GetCurrentColumnNumber(p) + 1, err);
    XML_StopParser(p, XML_FALSE);
  }

  static void OnStart(void* data, const XML_Char* name, const XML_Char** attrs) {
    XmlReader* r = reader(data);
    if (r->error_) return;
    if (++r->depth_ > kMaxDepth) {
      Stop(r, Errorf("elements nested more than %d deep", kMaxDepth));
      return;
    }
    if (r->doctype_) {
      // Declared entities in attribute values are expanded by expat before
      // this call; the raw tag still shows them.
      int offset = 0, size = 0;
      const char* buf = XML_GetInputContext(parser(r), &offset, &size);
      int count = XML_GetCurrentByteCount(parser(r));
      if (buf != nullptr && count > 0 && offset + count <= size) {
        std::string_view ref = unknownEntityIn(std::string_view(buf + offset, count));
        if (!ref.empty()) {
          Stop(r, Errorf("undefined entity %s", ref));
          return;
        }
      }
    }
    // Attributes a DTD supplies by default (with entities expanded in them)
    // are not the document's own text: only those written in the tag count.
    int specified = XML_GetSpecifiedAttributeCount(parser(r));
    if (specified >= 0 && attrs[specified] != nullptr) {
      r->attrs_.assign(attrs, attrs + specified);
      r->attrs_.push_back(nullptr);
      attrs = r->attrs_.data();
    }
    if (Status s = r->StartElement(name, attrs, r->depth_); !s) Stop(r, s.error());
  }

  static void OnEnd(void* data, const XML_Char*) {
    XmlReader* r = reader(data);
    if (r->error_) return;
    r->EndElement(r->depth_);
    if (r->depth_ == r->sink_depth_) {
      r->sink_ = nullptr;
      r->sink_depth_ = 0;
    }
    --r->depth_;
  }

  static void OnText(void* data, const XML_Char* s, int len) {
    XmlReader* r = reader(data);
    if (r->sink_ != nullptr && r->depth_ == r->sink_depth_) r->sink_->append(s, len);
  }

  static void OnXmlDecl(void* data, const XML_Char* version, const XML_Char* encoding, int) {
    XmlReader* r = reader(data);
    if (version != nullptr && std::strcmp(version, "1.0") != 0) {
      Stop(r, Errorf("unsupported XML version %q", version));
    } else if (encoding != nullptr && !EqualFold(encoding, "utf-8")) {
      Stop(r, Errorf("encoding %q declared but only UTF-8 is read", encoding));
    }
  }

  static void OnDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    XmlReader* r = reader(data);
    r->doctype_ = true;
    // With a default handler expat passes references to declared entities
    // in content to it instead of expanding them; undeclared ones that an
    // external subset might have declared come as skipped entities.
    XML_SetDefaultHandler(parser(r), OnDefault);
    XML_SetSkippedEntityHandler(parser(r), OnSkipped);
  }

  static void OnDefault(void* data, const XML_Char* s, int len) {
    XmlReader* r = reader(data);
    if (r->depth_ > 0 && len > 0 && s[0] == '&') {
      Stop(r, Errorf("undefined entity %s", std::string_view(s, len)));
    }
  }

  static void OnSkipped(void* data, const XML_Char* name, int is_parameter_entity) {
    if (!is_parameter_entity) Stop(reader(data), Errorf("undefined entity &%s;", name));
  }
};

void XmlReader::CollectText(std::string* sink) {
  sink_ = sink;
  sink_depth_ = depth_;
}

Status XmlReader::Read(std::string_view data) {
  // Naming the encoding makes expat ignore the document's declaration, which
  // OnXmlDecl checks instead, and refuse a UTF-16 byte order mark.
  // expat still switches to UTF-16 on a byte order mark or a "<" next to a
  // zero byte, whatever encoding it was told.
  if (data.size() >= 2 && (data.starts_with("\xFE\xFF") || data.starts_with("\xFF\xFE") ||
                           data[0] == '\0' || data[1] == '\0')) {
    return Unexpected(Error("line 1, column 1: document in UTF-16, only UTF-8 is read"));
  }
  ParserPtr p(XML_ParserCreate("UTF-8"));
  if (!p) return Unexpected(Error("out of memory"));
  parser_ = p.get();
  error_.reset();
  depth_ = 0;
  sink_ = nullptr;
  sink_depth_ = 0;
  doctype_ = false;

  XML_SetUserData(p.get(), this);
  XML_SetElementHandler(p.get(), Callbacks::OnStart, Callbacks::OnEnd);
  XML_SetCharacterDataHandler(p.get(), Callbacks::OnText);
  XML_SetXmlDeclHandler(p.get(), Callbacks::OnXmlDecl);
  XML_SetStartDoctypeDeclHandler(p.get(), Callbacks::OnDoctype);
  XML_SetParamEntityParsing(p.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  // Documents that use no entity of their own amplify by 1.25 at most (a
  // text made of "&lt;"); anything near 2 is an entity bomb, which fails
  // below anyway, but it must not get to grow first.
  XML_SetBillionLaughsAttackProtectionMaximumAmplification(p.get(), 2.0f);
  XML_SetBillionLaughsAttackProtectionActivationThreshold(p.get(), 64 * 1024);

  size_t pos = 0;
  size_t slice = kSlice;
  bool ok = true;
  do {
    size_t n = std::min(slice, data.size() - pos);
    bool final = pos + n == data.size();
    if (XML_Parse(p.get(), data.data() + pos, static_cast<int>(n), final) != XML_STATUS_OK) {
      ok = false;
      break;
    }
    pos += n;
    // expat rescans an unfinished token from its start on every call; when
    // one outgrows the slice (a huge start tag), grow the slice so that the
    // rescans stay linear in the document's size.
    // (The index is -1 right after expat has moved its buffer; the next
    // call tells again.)
    XML_Index consumed = XML_GetCurrentByteIndex(p.get());
    if (consumed >= 0 && pos - static_cast<size_t>(consumed) > slice / 2 &&
        slice < (size_t{1} << 30)) {
      slice *= 2;
    }
  } while (pos < data.size());
  parser_ = nullptr;
  if (ok) return Ok();
  if (error_) return Unexpected(*error_);
  return Unexpected(Errorf("line %d, column %d: %s", XML_GetCurrentLineNumber(p.get()),
                           XML_GetCurrentColumnNumber(p.get()) + 1,
                           XML_ErrorString(XML_GetErrorCode(p.get()))));
}

}  // namespace opds::catalog
