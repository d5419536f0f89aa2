#include "catalog/format.h"

#include <gtest/gtest.h>

namespace opds::catalog {
namespace {

constexpr const char* kAcq = "http://opds-spec.org/acquisition";

TEST(Format, FromTheMediaTypeElseTheExtension) {
  struct Case {
    const char* type;
    const char* href;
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

Link acq(const char* href, const char* type = "", const char* rel = kAcq) {
  return Link{.Rel = rel, .Href = href, .Type = type};
}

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
      {"first of the best after a lesser one",
       {acq("/1.epub"), acq("/2.mobi"), acq("/3.pdf"), acq("/4.mobi")},
       "/2.mobi"},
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
    if (c.want.empty()) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->Href, c.want);
    }
  }
}

TEST(Acquisitions, KeepOnlyLinksToTheBookFile) {
  struct Case {
    const char* rel;
    const char* type;
    bool book;
  } cases[] = {
      {"http://opds-spec.org/acquisition", "application/epub+zip", true},
      {"http://opds-spec.org/acquisition/open-access", "application/pdf", true},
      {"http://opds-spec.org/acquisition/open-access", "", true},
      {"http://opds-spec.org/acquisition/buy", "application/epub+zip", false},
      {"http://opds-spec.org/acquisition/borrow", "application/epub+zip", false},
      {"http://opds-spec.org/acquisition/subscribe", "application/epub+zip", false},
      {"http://opds-spec.org/acquisition/sample", "application/epub+zip", false},
      {"http://opds-spec.org/acquisition/preview", "application/epub+zip", false},
      {"http://opds-spec.org/acquisition/open-access", "text/html", false},
      {"http://opds-spec.org/acquisition", " Text/HTML; charset=utf-8", false},
      {"http://opds-spec.org/image", "image/png", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.rel) + " " + c.type);
    Entry e;
    e.Title = "T";
    e.Links = {acq("/x", c.type, c.rel)};
    EXPECT_EQ(isBookLink(e.Links[0]), c.book);
    EXPECT_EQ(e.Acquisitions().size(), c.book ? 1u : 0u);
    bool acquisition = std::string(c.rel).starts_with(kAcq);
    EXPECT_EQ(e.NotBookLinks().size(), acquisition && !c.book ? 1u : 0u);
  }
}

}  // namespace
}  // namespace opds::catalog
