/*
 * Tests the book-link helpers. Format names a link's format from its media type or path extension,
 * and PreferredFormat picks the link to download. NotBookKind, isBookLink, Entry::Acquisitions and
 * Entry::NotBookLinks sort acquisition links into book files and others. Each test is a table of
 * cases run under SCOPED_TRACE, so a failure names its case.
 */
#include "catalog/format.h"

#include <gtest/gtest.h>

namespace opds::catalog {
namespace {

// The acquisition rel; rels that extend it, such as ".../open-access" or ".../buy", are built by
// appending a suffix.
constexpr const char* kAcq = "http://opds-spec.org/acquisition";

// The type wins when it is a known book type, so " Application/EPUB+zip ; charset=utf-8" gives
// "epub" despite a ".pdf" href. Otherwise the extension of the decoded path is taken: a query or
// fragment adds nothing, and "%2E" counts as a dot.
TEST(Format, FromTheMediaTypeElseTheExtension) {
  struct Case {
    const char* type;
    const char* href;
    // The expected format; empty when neither the type nor the extension tells.
    const char* want;
  } cases[] = {
      {"application/epub+zip", "http://x/a", "epub"},
      {" Application/EPUB+zip ; charset=utf-8", "http://x/a.pdf", "epub"},
      {"application/pdf", "http://x/a", "pdf"},
      {"application/x-mobipocket-ebook", "http://x/a", "mobi"},
      {"application/vnd.amazon.mobi8-ebook", "http://x/a", "azw3"},
      {"application/vnd.amazon.ebook", "http://x/a", "azw3"},
      {"application/x-mobi8-ebook", "http://x/get/AZW3/3/lib", "azw3"},
      {"application/x-cbz", "http://x/a", "cbz"},
      {"application/vnd.comicbook+zip", "http://x/a", "cbz"},
      {"text/plain; charset=utf-8", "http://x/a", "txt"},
      {"application/octet-stream", "http://x/books/book.FB2", "fb2"},
      {"", "http://x/12345.epub.noimages", "noimages"},
      {"", "http://x/12345.epub.noimages?x=1#y", "noimages"},
      {"", "http://x/download", ""},
      {"", "http://x/dir/", ""},
      {"", "http://x/file.", ""},
      {"", "http://x/a.b/c", ""},
      {"", "http://x/get?file=book.epub", ""},
      {"", "http://x/get#book.epub", ""},
      {"", "http://x/book%2Emobi", "mobi"},
      {"", "http://x/a%zz.epub", ""},  // does not parse
      {"application/atom+xml", "", ""},
      // Letters and digits only: anything else would end up in a file name
      // and in printed lines.
      {"", "http://x/book.ep%00ub", ""},
      {"", "http://x/book.ep%0Aub", ""},
      {"", "http://x/book.ep%2Fub", ""},
      {"", "http://x/book.ep%20ub", ""},
      {"", "http://x/book.%C3%A9pub", ""},
      {"", "http://x/book.Mp3", "mp3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.href);
    EXPECT_EQ(Format(Link{.Rel = kAcq, .Href = c.href, .Type = c.type}), c.want);
  }
}

// Builds a link with the acquisition rel and no type unless told otherwise.
Link acq(const char* href, const char* type = "", const char* rel = kAcq) {
  return Link{.Rel = rel, .Href = href, .Type = type};
}

// The ranking is azw3, mobi, pdf, epub. A link of another or unknown format is chosen only when no
// link ranks, and then the first book link is taken, as in the "/download" case.
TEST(PreferredFormat, PicksTheBestKnownFormat) {
  struct Case {
    const char* name;
    std::vector<Link> links;
    std::string want;  // href; empty: none found
  } cases[] = {
      {"azw3 over mobi over epub",
       {acq("/a.epub"), acq("/a.mobi"), acq("/a", "application/vnd.amazon.ebook")},
       "/a"},
      {"first of two mobi", {acq("/1.mobi"), acq("/2.mobi")}, "/1.mobi"},
      {"epub over cbz", {acq("/a.cbz"), acq("/a.epub")}, "/a.epub"},
      {"pdf over epub", {acq("/a.epub"), acq("/a.pdf")}, "/a.pdf"},
      {"first when none is listed", {acq("/a.cbz"), acq("/a.txt")}, "/a.cbz"},
      {"format unknown", {acq("/download"), acq("/a.fb2")}, "/download"},
      {"only acquisition links count",
       {acq("/a.azw3", "", "http://opds-spec.org/image"),
        acq("/a.epub", "", "http://opds-spec.org/acquisition/open-access")},
       "/a.epub"},
      {"navigation links only",
       {acq("/n.xml", "application/atom+xml;profile=opds-catalog", "subsection")},
       ""},
      {"calibre's azw3 type over epub",
       {acq("/get/EPUB/3/lib", "application/epub+zip"),
        acq("/get/AZW3/3/lib", "application/x-mobi8-ebook")},
       "/get/AZW3/3/lib"},
      {"shop and sample links are no book",
       {acq("/buy.azw3", "", "http://opds-spec.org/acquisition/buy"),
        acq("/sample.mobi", "", "http://opds-spec.org/acquisition/sample"),
        acq("/a.epub", "", "http://opds-spec.org/acquisition/open-access")},
       "/a.epub"},
      {"nothing but a shop",
       {acq("/buy", "text/html", "http://opds-spec.org/acquisition/buy")},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Entry e;
    e.Title = "T";
    e.Links = c.links;
    std::optional<Link> got = PreferredFormat(e);
    // An empty want expects nullopt, as for entries with only navigation links or only a shop
    // link.
    if (c.want.empty()) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->Href, c.want);
    }
  }
}

// Checks, one link at a time, that NotBookKind's verdict agrees with isBookLink,
// Entry::Acquisitions and Entry::NotBookLinks.
TEST(Acquisitions, KeepOnlyLinksToTheBookFile) {
  const std::string open = std::string(kAcq) + "/open-access";
  struct Case {
    std::string rel;
    const char* type;
    const char* kind;  // NotBookKind; "" for a book file
    const char* href = "/x";
    // Marks the link as an indirect acquisition; then only a book type such as
    // "application/epub+zip" makes it the book, whatever its extension.
    bool indirect = false;
  } cases[] = {
      {kAcq, "application/epub+zip", ""},
      {open, "application/pdf", ""},
      {open, "", ""},
      {std::string(kAcq) + "/buy", "application/epub+zip", "buy"},
      {std::string(kAcq) + "/borrow", "application/epub+zip", "borrow"},
      {std::string(kAcq) + "/subscribe", "application/epub+zip", "subscribe"},
      {std::string(kAcq) + "/sample", "application/epub+zip", "sample"},
      {std::string(kAcq) + "/preview", "application/epub+zip", "preview"},
      {open, "text/html", "web page"},
      {kAcq, " Text/HTML; charset=utf-8", "web page"},
      {std::string(kAcq) + "/lend", "text/html", "lend"},
      // Descriptions of the file beside the file, by type or by extension.
      {open, "application/metalink4+xml", "metalink"},
      {open, "Application/Metalink+XML", "metalink"},
      {open, "application/x-zim", "metalink", "/wiki_2024.zim.meta4"},
      {kAcq, "", "metalink", "/b.METALINK"},
      {kAcq, "application/x-bittorrent", "torrent"},
      {kAcq, "", "torrent", "/b.epub.torrent?x=1"},
      {kAcq, "application/atom+xml;type=entry;profile=opds-catalog", "catalog entry"},
      // An indirect acquisition is the book only when its own type says so.
      {kAcq, "application/vnd.adobe.adept+xml", "indirect acquisition", "/b.acsm", true},
      {kAcq, "application/octet-stream", "indirect acquisition", "/b.epub", true},
      {kAcq, "application/epub+zip", "", "/b", true},
      {"http://opds-spec.org/image", "image/png", ""},
  };
  // Each case makes a one-link entry, so the list sizes show where that single link went.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel + " " + c.type + " " + c.href);
    Entry e;
    e.Title = "T";
    e.Links = {Link{.Rel = c.rel, .Href = c.href, .Type = c.type, .Indirect = c.indirect}};
    // A link is an acquisition when its rel starts with the acquisition rel. The image link is
    // neither a book nor a non-book acquisition, so both lists stay empty for it.
    bool acquisition = c.rel.starts_with(kAcq);
    bool book = acquisition && std::string(c.kind).empty();
    EXPECT_EQ(NotBookKind(e.Links[0]), c.kind);
    EXPECT_EQ(isBookLink(e.Links[0]), book);
    // A book link lands in Acquisitions and nowhere else; a non-book acquisition lands in
    // NotBookLinks only.
    EXPECT_EQ(e.Acquisitions().size(), book ? 1u : 0u);
    EXPECT_EQ(e.NotBookLinks().size(), acquisition && !book ? 1u : 0u);
  }
}

}  // namespace
}  // namespace opds::catalog
