#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace opds::catalog {

// A strict event reader over expat for the catalog's documents. A subclass
// receives the elements and asks for the character data it keeps.
//
// What is read: one well-formed XML 1.0 document in UTF-8 (an XML
// declaration that names another encoding or version fails). Only the five
// predefined entities and character references are known: entities declared
// in a document type declaration are never expanded, so using one fails as
// an unknown entity does, and nothing outside the document is ever fetched.
// Attribute defaults that a DTD declares are not applied.
// Elements may nest 10000 deep at most.
class XmlReader {
 public:
  XmlReader(const XmlReader&) = delete;
  XmlReader& operator=(const XmlReader&) = delete;

 protected:
  XmlReader() = default;
  virtual ~XmlReader() = default;

  // Reads `data` and calls the handlers below. On failure the message tells
  // the line and column ("line 3, column 7: mismatched tag"); an error a
  // handler returned comes back with its position the same way.
  [[nodiscard]] Status Read(std::string_view data);

  // An element started. `name` is its name as written ("os:totalResults");
  // `attrs` holds names and values in turn, ended by nullptr. The document
  // element has depth 1. An error stops the read.
  virtual Status StartElement(std::string_view name, const char** attrs, int depth) = 0;
  // The element at `depth` ended (after its collected text is complete).
  virtual void EndElement(int depth) = 0;

  // From StartElement: append the character data that lies directly inside
  // the element just started (CDATA included, child elements' text not) to
  // *sink until that element ends.
  void CollectText(std::string* sink);

 private:
  struct Callbacks;

  void* parser_ = nullptr;      // the XML_Parser during Read
  std::optional<Error> error_;  // why a handler stopped the read
  int depth_ = 0;
  std::string* sink_ = nullptr;
  int sink_depth_ = 0;
  bool doctype_ = false;            // a document type declaration was seen
  std::vector<const char*> attrs_;  // the specified attributes, when a DTD added some
};

// The part of a qualified name after its prefix ("os:startIndex" ->
// "startIndex").
inline std::string_view LocalName(std::string_view name) {
  size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

}  // namespace opds::catalog
