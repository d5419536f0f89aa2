#include "catalog/feed.h"

#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "catalog/format.h"
#include "catalog/uri.h"
#include "catalog/xml_reader.h"

namespace opds::catalog {
namespace {

constexpr std::string_view kOpenSearchNS = "http://a9.com/-/spec/opensearch/1.1/";
constexpr std::string_view kXmlNS = "http://www.w3.org/XML/1998/namespace";

// The OpenSearch paging figures of a feed, in the order of Feed's fields.
constexpr std::string_view kOpenSearchNames[] = {"totalResults", "itemsPerPage", "startIndex"};

// A decimal integer with an optional sign and nothing else; false when the
// text is not one or does not fit.
bool parseInt64(std::string_view s, int64_t* out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  // Accumulated as a negative number so that the minimum fits.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    int d = c - '0';
    if (v < (kMin + d) / 10) return false;
    v = v * 10 - d;
  }
  if (!negative) {
    if (v == kMin) return false;
    v = -v;
  }
  *out = v;
  return true;
}

// An absent element gives -1, and so does anything that is not a
// non-negative decimal integer that fits an int.
int parseOpenSearchInt(const std::optional<std::string>& text) {
  if (!text) return -1;
  int64_t v = 0;
  if (!parseInt64(TrimSpace(*text), &v) || v < 0 || v > std::numeric_limits<int>::max()) return -1;
  return static_cast<int>(v);
}

Status parseLength(std::string_view value, int64_t* out) {
  if (value.empty()) {
    *out = 0;
    return Ok();
  }
  if (!parseInt64(TrimSpace(value), out)) {
    return Unexpected(Errorf("link length %q is not a 64-bit integer", value));
  }
  return Ok();
}

// The attributes of a <link>, valid during the StartElement call only.
struct LinkXML {
  std::string_view Rel;
  std::string_view Href;
  std::string_view Type;
  int64_t Length = 0;
};

// Attributes count by their local name in any namespace; of repeated ones
// the last wins, and every length must parse.
Status readLink(const char** attrs, LinkXML* link) {
  for (; *attrs != nullptr; attrs += 2) {
    std::string_view name = LocalName(attrs[0]);
    if (name == "href") {
      link->Href = attrs[1];
    } else if (name == "rel") {
      link->Rel = attrs[1];
    } else if (name == "type") {
      link->Type = attrs[1];
    } else if (name == "length") {
      if (Status s = parseLength(attrs[1], &link->Length); !s) return s;
    }
  }
  return Ok();
}

// True when `attr` declares the namespace of `prefix` ("xmlns" or
// "xmlns:os").
bool declares(std::string_view attr, std::string_view prefix) {
  if (prefix.empty()) return attr == "xmlns";
  return attr.size() == prefix.size() + 6 && attr.starts_with("xmlns:") && attr.ends_with(prefix);
}

// Turns the events of a feed document into a Feed. Only the elements the
// model needs are looked at: the root's children, an entry's children and
// the name of an entry's first author.
class FeedReader : public XmlReader {
 public:
  FeedReader(Feed* feed, std::string_view base) : feed_(feed), base_text_(base) {
    if (!base.empty()) base_ = ParseUriReference(base);
  }

  Status Run(std::string_view data) {
    if (Status s = Read(data); !s) return s;
    feed_->Total = parseOpenSearchInt(open_search_[0]);
    feed_->ItemsPerPage = parseOpenSearchInt(open_search_[1]);
    feed_->StartIndex = parseOpenSearchInt(open_search_[2]);
    return Ok();
  }

 protected:
  Status StartElement(std::string_view name, const char** attrs, int depth) override {
    std::string_view local = LocalName(name);
    switch (depth) {
      case 1:
        return startFeed(local, attrs);
      case 2:
        return startFeedChild(name, local, attrs);
      case 3:
        if (in_entry_) return startEntryChild(local, attrs);
        break;
      case 4:
        if (in_author_ && authors_ == 1 && local == "name") collect(&entry_.Author, depth);
        if (in_link_ && local == "indirectAcquisition") links_.back().Indirect = true;
        break;
    }
    return Ok();
  }

  void EndElement(int depth) override {
    if (target_ != nullptr && depth == target_depth_) {
      target_->assign(TrimSpace(text_));
      target_ = nullptr;
    }
    if (depth == 3) {
      in_author_ = false;
      in_link_ = false;
    } else if (depth == 2 && in_entry_) {
      finishEntry();
      in_entry_ = false;
    }
  }

 private:
  Status startFeed(std::string_view local, const char** attrs) {
    if (local != "feed") {
      return Unexpected(Errorf("expected element <feed> but have <%s>", local));
    }
    for (; *attrs != nullptr; attrs += 2) {
      if (std::string_view(attrs[0]).starts_with("xmlns"))
        root_ns_.emplace_back(attrs[0], attrs[1]);
    }
    return Ok();
  }

  Status startFeedChild(std::string_view name, std::string_view local, const char** attrs) {
    if (local == "entry") {
      in_entry_ = true;
      authors_ = 0;
      entry_ = Entry{};
      links_.clear();
    } else if (local == "title") {
      collect(&feed_->Title, 2);
    } else if (local == "link") {
      LinkXML link;
      if (Status s = readLink(attrs, &link); !s) return s;
      std::string_view rel = TrimSpace(link.Rel);
      if (rel == "next") {
        feed_->Next = resolveHref(link.Href);
      } else if (rel == "search") {
        // A search link may be a template itself ("/opds/search/{searchTerms}").
        feed_->SearchHref = link.Href.find('{') == std::string_view::npos
                                ? resolveHref(link.Href)
                                : ResolveTemplateURL(base_text_, link.Href);
        feed_->SearchType = std::string(TrimSpace(link.Type));
      }
    } else {
      for (size_t i = 0; i < std::size(kOpenSearchNames); ++i) {
        if (local == kOpenSearchNames[i] && namespaceOf(name, attrs) == kOpenSearchNS) {
          open_search_[i].emplace();
          collect(&*open_search_[i], 2);
        }
      }
    }
    return Ok();
  }

  Status startEntryChild(std::string_view local, const char** attrs) {
    if (local == "link") {
      LinkXML link;
      if (Status s = readLink(attrs, &link); !s) return s;
      std::string href = resolveHref(link.Href);
      if (!href.empty()) {
        links_.push_back(Link{.Rel = std::string(TrimSpace(link.Rel)),
                              .Href = std::move(href),
                              .Type = std::string(TrimSpace(link.Type)),
                              .Length = link.Length});
        in_link_ = true;  // its children may say it is indirect
      }
    } else if (local == "title") {
      collect(&entry_.Title, 3);
    } else if (local == "id") {
      collect(&entry_.ID, 3);
    } else if (local == "summary") {
      collect(&entry_.Summary, 3);
    } else if (local == "content") {
      collect(&entry_.Credits, 3);
    } else if (local == "author") {
      ++authors_;
      in_author_ = true;
    }
    return Ok();
  }

  // convertEntry: the entry is kept only with a title, a usable link and a
  // kind.
  void finishEntry() {
    catalog::Kind kind = entry_.Title.empty() || links_.empty() ? KindNone : classify(links_);
    if (kind == KindNone) {
      ++feed_->Skipped;
      return;
    }
    entry_.Kind = kind;
    // assign() sizes the list exactly; links_ keeps its room for the next entry.
    entry_.Links.assign(std::make_move_iterator(links_.begin()),
                        std::make_move_iterator(links_.end()));
    feed_->Entries.push_back(std::move(entry_));
  }

  // The single-valued text element just started replaces `target` when it
  // ends: the last occurrence wins.
  void collect(std::string* target, int depth) {
    text_.clear();
    target_ = target;
    target_depth_ = depth;
    CollectText(&text_);
  }

  std::string resolveHref(std::string_view href) const { return ResolveURL(base_, href); }

  // The namespace of an element of the root's children: declared on the
  // element itself or on the root. Unbound prefixes give empty.
  std::string_view namespaceOf(std::string_view name, const char** attrs) const {
    size_t colon = name.rfind(':');
    std::string_view prefix = colon == std::string_view::npos ? "" : name.substr(0, colon);
    for (; *attrs != nullptr; attrs += 2) {
      if (declares(attrs[0], prefix)) return attrs[1];
    }
    for (const auto& [attr, uri] : root_ns_) {
      if (declares(attr, prefix)) return uri;
    }
    return prefix == "xml" ? kXmlNS : std::string_view();
  }

  Feed* feed_;
  std::string_view base_text_;    // the caller's
  std::optional<UriParts> base_;  // base_text_ parsed, once for every link
  std::vector<std::pair<std::string, std::string>> root_ns_;
  std::optional<std::string> open_search_[3];

  std::string text_;               // character data being collected
  std::string* target_ = nullptr;  // where text_ goes at the end
  int target_depth_ = 0;

  bool in_entry_ = false;
  bool in_author_ = false;
  bool in_link_ = false;  // inside an entry's link that was kept (the last of links_)
  int authors_ = 0;
  Entry entry_;
  std::vector<Link> links_;
};

}  // namespace

bool isAcquisitionLink(const Link& link) { return link.Rel.starts_with(kAcquisitionRel); }

std::string NotBookKind(const Link& link) {
  if (!isAcquisitionLink(link)) return {};
  static constexpr std::string_view kNotBookRels[] = {"/buy", "/borrow", "/subscribe", "/sample",
                                                      "/preview"};
  std::string_view rest = std::string_view(link.Rel).substr(kAcquisitionRel.size());
  for (std::string_view r : kNotBookRels) {
    if (rest == r) return std::string(r.substr(1));
  }
  // A catalog may link a description of the file beside the file: it names
  // where and how to fetch the book, and is no book itself.
  static constexpr std::pair<std::string_view, std::string_view> kDescriptionTypes[] = {
      {"application/metalink4+xml", "metalink"},
      {"application/metalink+xml", "metalink"},
      {"application/x-bittorrent", "torrent"},
      {"application/atom+xml", "catalog entry"},
      {"application/opds+json", "catalog entry"},
      {"application/opds-publication+json", "catalog entry"},
  };
  static constexpr std::pair<std::string_view, std::string_view> kDescriptionExtensions[] = {
      {".meta4", "metalink"}, {".metalink", "metalink"}, {".torrent", "torrent"}};
  std::string_view type = link.Type;
  type = TrimSpace(type.substr(0, type.find(';')));
  for (const auto& [t, kind] : kDescriptionTypes) {
    if (EqualFold(type, t)) return std::string(kind);
  }
  if (std::optional<UriParts> uri = ParseUriReference(link.Href)) {
    std::string_view path = uri->path;
    for (const auto& [ext, kind] : kDescriptionExtensions) {
      if (path.size() >= ext.size() && EqualFold(path.substr(path.size() - ext.size()), ext)) {
        return std::string(kind);
      }
    }
  }
  // What an indirect acquisition returns is a wrapper unless its own type
  // says it is the book.
  if (link.Indirect && FormatOfType(link.Type).empty()) return "indirect acquisition";
  if (EqualFold(type, "text/html")) {
    return rest.empty() || rest[0] != '/' || rest == "/open-access" ? "web page"
                                                                    : std::string(rest.substr(1));
  }
  return {};
}

bool isBookLink(const Link& link) { return isAcquisitionLink(link) && NotBookKind(link).empty(); }

bool isNavLink(const Link& link) {
  return link.Rel == "subsection" || link.Type.find("profile=opds-catalog") != std::string::npos;
}

Kind classify(const std::vector<Link>& links) {
  for (const Link& l : links) {
    if (isAcquisitionLink(l)) return KindAcquisition;
  }
  for (const Link& l : links) {
    if (isNavLink(l)) return KindNavigation;
  }
  return KindNone;
}

const Link* Entry::navLink() const {
  if (Kind != KindNavigation) return nullptr;
  for (const Link& l : Links) {
    if (isNavLink(l)) return &l;
  }
  return nullptr;
}

std::string Entry::NavHref() const {
  const Link* l = navLink();
  return l != nullptr ? l->Href : std::string();
}

Kind Entry::NavKind() const {
  const Link* l = navLink();
  if (l == nullptr) return KindNone;
  if (l->Type.find("kind=acquisition") != std::string::npos) return KindAcquisition;
  if (l->Type.find("kind=navigation") != std::string::npos) return KindNavigation;
  return KindNone;
}

std::vector<Link> Entry::Acquisitions() const {
  std::vector<Link> out;
  for (const Link& l : Links) {
    if (isBookLink(l)) out.push_back(l);
  }
  return out;
}

std::vector<Link> Entry::NotBookLinks() const {
  std::vector<Link> out;
  for (const Link& l : Links) {
    if (isAcquisitionLink(l) && !isBookLink(l)) out.push_back(l);
  }
  return out;
}

Result<std::shared_ptr<Feed>> Parse(std::string_view data, std::string_view base) {
  std::string_view start = TrimSpace(data);
  if (start.starts_with("\xEF\xBB\xBF")) start = TrimSpace(start.substr(3));
  if (start.starts_with("{")) {
    return Unexpected(Error(
        "parse opds feed: this is an OPDS 2 feed (JSON), which this program does not read; use the "
        "catalog's OPDS 1 (Atom XML) address"));
  }
  auto feed = std::make_shared<Feed>();
  feed->URL = std::string(base);
  FeedReader reader(feed.get(), base);
  if (Status s = reader.Run(data); !s) return Unexpected(Errorf("parse opds feed: %w", s.error()));
  return feed;
}

}  // namespace opds::catalog
