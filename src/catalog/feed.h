#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace opds::catalog {

// What an entry leads to.
enum Kind : int {
  // Neither a catalog nor a book; never the kind of a parsed entry. Also what
  // NavKind answers when the target's kind cannot be told.
  KindNone = 0,
  KindNavigation = 1,   // another catalog feed
  KindAcquisition = 2,  // one or more book files to download
};

// The start of every OPDS acquisition relation (open-access, borrow, buy,
// sample and the others begin with it).
inline constexpr std::string_view kAcquisitionRel = "http://opds-spec.org/acquisition";

// One link of an entry.
struct Link {
  std::string Rel;     // trimmed; may be empty
  std::string Href;    // absolute, resolved against the document's URL; never empty
  std::string Type;    // trimmed media type with its parameters; may be empty
  int64_t Length = 0;  // stated size in bytes; 0 when not given
  // The link holds an indirectAcquisition element: it leads to a wrapper
  // (a loan file, a shop's package) around the book, not to the book.
  bool Indirect = false;

  bool operator==(const Link&) const = default;
};

// One catalog entry.
struct Entry {
  std::string Title;              // trimmed; never empty
  std::string ID;                 // trimmed Atom identifier; may be empty
  std::string Author;             // trimmed name of the first author; may be empty
  std::string Summary;            // trimmed text of <summary>
  std::string Credits;            // trimmed text of <content>
  catalog::Kind Kind = KindNone;  // KindNavigation or KindAcquisition
  std::vector<Link> Links;        // usable links in document order; never empty

  // The href to follow when a navigation entry is opened; empty when the
  // entry has no navigation link.
  std::string NavHref() const;
  // What the navigation link's type says about the feed it points to:
  // "kind=acquisition" gives KindAcquisition, else "kind=navigation"
  // KindNavigation, else (or without a navigation link) KindNone.
  catalog::Kind NavKind() const;
  // The acquisition links that lead to a book file (isBookLink), in
  // document order: what the sync and the format dialog may download.
  std::vector<Link> Acquisitions() const;
  // The acquisition links that lead to a shop, loan or sample page instead
  // (buy, borrow, subscribe, sample, preview, or typed text/html).
  std::vector<Link> NotBookLinks() const;

 private:
  // For a navigation entry the first navigation link; else nullptr.
  const Link* navLink() const;
};

// One parsed catalog page. Created by Parse and owned by the caller.
struct Feed {
  std::string URL;             // the base it was parsed against: where it was finally served from
  std::string Title;           // trimmed
  std::vector<Entry> Entries;  // usable entries in document order
  std::string Next;            // resolved href of the last rel "next" link; may be empty
  // Resolved href of the last rel "search" link; may be empty. Usually an
  // OpenSearch description; when SearchType is an Atom type it is itself a
  // search URL template whose "{searchTerms}" stays unencoded.
  std::string SearchHref;
  std::string SearchType;  // trimmed type of that link; may be empty
  int Skipped = 0;         // entries of the document that were dropped
  int Total = -1;          // OpenSearch totalResults, or -1
  int ItemsPerPage = -1;   // OpenSearch itemsPerPage, or -1
  int StartIndex = -1;     // OpenSearch startIndex, or -1
};

// Parses one OPDS catalog document. `base` is the URL it was finally fetched
// from, against which every href is resolved (RFC 3986); empty for none.
// A JSON document (an OPDS 2 feed) fails with "parse opds feed: ..." saying
// that this kind of feed is not read. A document that is not well-formed, strictly read XML (UTF-8,
// predefined entities only), whose root is not <feed>, or with a link length that is not a 64-bit
// decimal integer fails with "parse opds feed: ..."; entries without a title, a usable link or an
// acquisition or navigation link are dropped and counted in Skipped. Safe to call from any thread.
[[nodiscard]] Result<std::shared_ptr<Feed>> Parse(std::string_view data, std::string_view base);

// True when the link's Rel begins with the acquisition relation.
bool isAcquisitionLink(const Link& link);
// True for an acquisition link that leads to the book file itself:
// NotBookKind has nothing to say against it.
bool isBookLink(const Link& link);
// What an acquisition link leads to when that is not a book file, in a word
// for the sync's skip line; empty for a book file (and for a link that is
// no acquisition link). In this order: the relations for buying, borrowing,
// subscribing, samples and previews ("buy", ...); descriptions of a file
// beside the file itself, by type or by the extension of the href's path
// ("metalink": .meta4, .metalink; "torrent"; "catalog entry": Atom or OPDS
// JSON); an indirect acquisition whose own type is no book format
// ("indirect acquisition"); a page typed text/html ("web page", or the
// relation's own last word).
std::string NotBookKind(const Link& link);
// True when the link's Rel is "subsection" or its Type holds
// "profile=opds-catalog".
bool isNavLink(const Link& link);
// KindAcquisition if any link is an acquisition link, else KindNavigation if
// any is a navigation link, else KindNone.
Kind classify(const std::vector<Link>& links);

}  // namespace opds::catalog
