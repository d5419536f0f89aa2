/*
 * Tests how Parse maps OPDS Atom documents to Feed and Entry. It covers the feed title, the next
 * and search links, the OpenSearch paging numbers and entry text fields. It also covers how hrefs
 * resolve against the base, which entries are kept, dropped and classified, indirect acquisitions
 * and link lengths. feedDoc wraps a body in a root that binds both the Atom and the OpenSearch
 * namespaces. bookEntry gives an entry Parse always keeps. mustParse and mustFail check for
 * success, or for failure with the fixed prefix. Most tests are case tables run under
 * SCOPED_TRACE, so a failure names its case.
 */
#include "catalog/feed.h"

#include <gtest/gtest.h>

#include <string>

namespace opds::catalog {
namespace {

constexpr const char* kBase = "https://example.org/opds/root.xml";
constexpr const char* kAcq = "http://opds-spec.org/acquisition";

std::string feedDoc(const std::string& body) {
  // The root binds the prefix "opensearch" to the OpenSearch 1.1 namespace, which the paging
  // numbers need to be read.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<feed xmlns=\"http://www.w3.org/2005/Atom\" "
         "xmlns:opensearch=\"http://a9.com/-/spec/opensearch/1.1/\">\n" +
         body + "\n</feed>\n";
}

// An entry with a title and one acquisition link, around `extra`.
std::string bookEntry(const std::string& extra) {
  return "<entry><title>Book</title><link rel=\"http://opds-spec.org/acquisition\" "
         "href=\"/b.epub\" type=\"application/epub+zip\"/>" +
         extra + "</entry>";
}

// On failure the test is marked failed but an empty Feed comes back, so later expectations run
// against defaults instead of crashing.
std::shared_ptr<Feed> mustParse(const std::string& doc, const std::string& base = kBase) {
  auto feed = Parse(doc, base);
  EXPECT_TRUE(feed) << feed.error().message();
  return feed ? *feed : std::make_shared<Feed>();
}

// Fails the test unless parsing fails with the fixed prefix; returns the message.
std::string mustFail(const std::string& doc) {
  auto feed = Parse(doc, kBase);
  EXPECT_FALSE(feed);
  // An unexpected success gives an empty string, so any comparison of the message fails as well.
  if (feed) return "";
  EXPECT_EQ(feed.error().message().rfind("parse opds feed: ", 0), 0u) << feed.error().message();
  // The error must carry a cause under the prefixed message.
  EXPECT_NE(feed.error().cause(), nullptr);
  return feed.error().message();
}

TEST(Parse, ReadsACatalogPage) {
  std::string doc = feedDoc(R"(
  <id>urn:root</id>
  <title>  Project Library
  </title>
  <opensearch:totalResults> 42 </opensearch:totalResults>
  <opensearch:itemsPerPage>20</opensearch:itemsPerPage>
  <opensearch:startIndex>1</opensearch:startIndex>
  <link rel="self" href="/opds/root.xml"/>
  <link rel=" next " href="root.xml?page=2"/>
  <link rel="search" href="/search.xml" type="application/opensearchdescription+xml"/>
  <entry>
    <title>Popular</title>
    <id> urn:popular </id>
    <content type="text">Most read books</content>
    <link rel="subsection" href="popular.xml"
          type="application/atom+xml;profile=opds-catalog;kind=acquisition"/>
  </entry>
  <entry>
    <title type="text">Pride &amp; Prejudice</title>
    <id>urn:book:1342</id>
    <author><name> Jane Austen </name><uri>http://x/ja</uri></author>
    <summary>A &lt;classic&gt; &#x2014; <![CDATA[<b>really</b>]]></summary>
    <link rel="http://opds-spec.org/image/thumbnail" href="../covers/1342.jpg" type="image/jpeg"/>
    <link rel="http://opds-spec.org/acquisition/open-access" href="1342.epub"
          type=" application/epub+zip " length="123456"/>
    <link rel="http://opds-spec.org/acquisition" href="https://cdn.example.org/1342.mobi"
          type="application/x-mobipocket-ebook" length=""/>
  </entry>
)");
  auto feed = mustParse(doc);
  EXPECT_EQ(feed->Title, "Project Library");
  // " next " is trimmed before the rel comparison, and "root.xml?page=2" resolves against the
  // base's directory.
  EXPECT_EQ(feed->Next, "https://example.org/opds/root.xml?page=2");
  // "/search.xml" has no '{', so it is resolved as a plain href rather than as a template.
  EXPECT_EQ(feed->SearchHref, "https://example.org/search.xml");
  // " 42 " is trimmed before it is parsed, and the "self" link sets nothing.
  EXPECT_EQ(feed->Total, 42);
  EXPECT_EQ(feed->ItemsPerPage, 20);
  EXPECT_EQ(feed->StartIndex, 1);
  // Both entries qualify: the first through its subsection link, the second through its
  // acquisition links.
  EXPECT_EQ(feed->Skipped, 0);
  ASSERT_EQ(feed->Entries.size(), 2u);

  const Entry& nav = feed->Entries[0];
  EXPECT_EQ(nav.Title, "Popular");
  EXPECT_EQ(nav.ID, "urn:popular");
  EXPECT_EQ(nav.Credits, "Most read books");
  EXPECT_EQ(nav.Kind, KindNavigation);
  EXPECT_EQ(nav.NavHref(), "https://example.org/opds/popular.xml");
  // NavKind reads "kind=acquisition" from the subsection link's type parameters.
  EXPECT_EQ(nav.NavKind(), KindAcquisition);
  EXPECT_TRUE(nav.Acquisitions().empty());

  const Entry& book = feed->Entries[1];
  EXPECT_EQ(book.Title, "Pride & Prejudice");
  EXPECT_EQ(book.ID, "urn:book:1342");
  // Only the first author's name is taken, trimmed; the author's <uri> is ignored.
  EXPECT_EQ(book.Author, "Jane Austen");
  // Predefined entities, a hex character reference and CDATA are all decoded into the summary
  // text. The CDATA markup stays literal.
  EXPECT_EQ(book.Summary, "A <classic> \u2014 <b>really</b>");
  EXPECT_EQ(book.Credits, "");
  EXPECT_EQ(book.Kind, KindAcquisition);
  EXPECT_EQ(book.NavHref(), "");
  EXPECT_EQ(book.NavKind(), KindNone);
  // Links keep document order, and the thumbnail is among them. "../covers/1342.jpg" climbs out of
  // /opds/, the padded type is trimmed, and length="" gives 0.
  std::vector<Link> want = {
      {"http://opds-spec.org/image/thumbnail", "https://example.org/covers/1342.jpg", "image/jpeg",
       0},
      {"http://opds-spec.org/acquisition/open-access", "https://example.org/opds/1342.epub",
       "application/epub+zip", 123456},
      {kAcq, "https://cdn.example.org/1342.mobi", "application/x-mobipocket-ebook", 0},
  };
  EXPECT_EQ(book.Links, want);
  // Acquisitions drops the thumbnail, which is no acquisition link, and keeps both acquisition
  // links in order.
  std::vector<Link> acquisitions(want.begin() + 1, want.end());
  EXPECT_EQ(book.Acquisitions(), acquisitions);
}

// Each case entry comes before a bookEntry, so Entries always ends with "Book" and Skipped shows
// whether the case entry was dropped.
TEST(Parse, DropsAndCountsUnusableEntries) {
  struct Case {
    const char* name;
    std::string entry;
    bool kept;
  } cases[] = {
      {"blank title", "<entry><title> \n\t </title><link rel=\"subsection\" href=\"a\"/></entry>",
       false},
      {"no title", "<entry><link rel=\"subsection\" href=\"a\"/></entry>", false},
      {"only link has empty href",
       "<entry><title>T</title><link rel=\"subsection\" href=\"\"/></entry>", false},
      {"only link has unparsable href",
       "<entry><title>T</title><link rel=\"subsection\" href=\"a%zz\"/></entry>", false},
      {"no link", "<entry><title>T</title></entry>", false},
      {"capital Subsection", "<entry><title>T</title><link rel=\"Subsection\" href=\"a\"/></entry>",
       false},
      {"cover only",
       "<entry><title>T</title><link rel=\"http://opds-spec.org/image\" href=\"c.jpg\"/></entry>",
       false},
      {"title of another vocabulary",
       "<entry><title>T</title><dc:title xmlns:dc=\"http://purl.org/dc/terms/\"> </dc:title>"
       "<link rel=\"subsection\" href=\"a\"/></entry>",
       false},
      {"usable", "<entry><title>T</title><link rel=\"subsection\" href=\"a\"/></entry>", true},
  };
  // A blank title trims to empty. An href of "" or "a%zz" resolves to empty, so its link is not
  // kept. The rel "Subsection" is no navigation link, and a cover link is neither kind. The
  // dc:title counts because titles match by local name; being last, it replaces "T" with blank.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto feed = mustParse(feedDoc(c.entry + bookEntry("")));
    EXPECT_EQ(feed->Skipped, c.kept ? 0 : 1);
    EXPECT_EQ(feed->Entries.size(), c.kept ? 2u : 1u);
    EXPECT_EQ(feed->Entries.back().Title, "Book");
  }
}

TEST(Parse, ClassifiesEntriesByTheirLinks) {
  struct Case {
    const char* name;
    std::string links;
    Kind kind;
    std::string nav_href;
    Kind nav_kind;
  } cases[] = {
      {"open-access sub-relation",
       "<link rel=\"http://opds-spec.org/acquisition/open-access\" href=\"b.epub\"/>",
       KindAcquisition, "", KindNone},
      {"acquisition beats subsection",
       "<link rel=\"subsection\" href=\"n.xml\"/><link "
       "rel=\"http://opds-spec.org/acquisition/buy\" "
       "href=\"b.epub\"/>",
       KindAcquisition, "", KindNone},
      {"catalog profile, navigation kind",
       "<link rel=\"related\" href=\"n.xml\" "
       "type=\"application/atom+xml;profile=opds-catalog;kind=navigation\"/>",
       KindNavigation, "https://example.org/opds/n.xml", KindNavigation},
      {"catalog profile, acquisition kind",
       "<link rel=\"alternate\" href=\"n.xml\" "
       "type=\"application/atom+xml;profile=opds-catalog;kind=acquisition\"/>",
       KindNavigation, "https://example.org/opds/n.xml", KindAcquisition},
      {"catalog profile without kind",
       "<link href=\"n.xml\" type=\"application/atom+xml;profile=opds-catalog\"/>", KindNavigation,
       "https://example.org/opds/n.xml", KindNone},
      {"first navigation link wins",
       "<link rel=\"http://opds-spec.org/image\" href=\"c.jpg\"/>"
       "<link rel=\"subsection\" href=\"one.xml\"/><link rel=\"subsection\" href=\"two.xml\" "
       "type=\"application/atom+xml;profile=opds-catalog;kind=acquisition\"/>",
       KindNavigation, "https://example.org/opds/one.xml", KindNone},
      {"acquisition prefix is case-sensitive",
       "<link rel=\"HTTP://opds-spec.org/acquisition\" href=\"b.epub\"/>"
       "<link rel=\"subsection\" href=\"n.xml\"/>",
       KindNavigation, "https://example.org/opds/n.xml", KindNone},
  };
  // classify checks acquisition before navigation, so a buy link outranks a subsection. NavHref is
  // empty unless the entry is a navigation entry. The catalog profile in a type makes any rel a
  // navigation link. Only the first navigation link is used, and the acquisition prefix match is
  // case-sensitive.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto feed = mustParse(feedDoc("<entry><title>T</title>" + c.links + "</entry>"));
    ASSERT_EQ(feed->Entries.size(), 1u);
    const Entry& e = feed->Entries[0];
    EXPECT_EQ(e.Kind, c.kind);
    EXPECT_EQ(e.NavHref(), c.nav_href);
    EXPECT_EQ(e.NavKind(), c.nav_kind);
  }
}

TEST(Parse, TextIsTheElementsOwnCharacterData) {
  auto feed = mustParse(feedDoc(R"(
  <entry>
    <title>First</title>
    <title>Second <b>bold</b> part</title>
    <id>a</id><id>b</id>
    <author><name>Ann</name><name>Anne</name><link rel="subsection" href="ignored.xml"/></author>
    <author><name>Bob</name></author>
    <author><name>Cy</name></author>
    <content type="xhtml"><div xmlns="http://www.w3.org/1999/xhtml">Hidden <i>text</i></div></content>
    <summary>one</summary>
    <summary><![CDATA[two & <three>]]> &#65;&#x42;&quot;&apos;</summary>
    )" + std::string(R"(<link rel="http://opds-spec.org/acquisition" href="b.epub"/>
  </entry>)")));
  ASSERT_EQ(feed->Entries.size(), 1u);
  const Entry& e = feed->Entries[0];
  // Only the title's own character data is kept: the <b> element's text is left out, leaving both
  // spaces around it. The second title replaces the first.
  EXPECT_EQ(e.Title, "Second  part");
  EXPECT_EQ(e.ID, "b");
  // The first author's last <name> wins. Names of the second and third authors are not read, since
  // only the first author counts.
  EXPECT_EQ(e.Author, "Anne");
  // The xhtml content's text lies inside a child <div>, so nothing is collected for Credits.
  EXPECT_EQ(e.Credits, "");
  // The last summary wins: its CDATA is kept literally, and the numeric references and &quot;
  // &apos; are decoded.
  EXPECT_EQ(e.Summary, "two & <three> AB\"'");
  ASSERT_EQ(e.Links.size(), 1u);  // the link inside <author> is not the entry's
}

// Only the first author is looked at, so a name in the second one is ignored even when the first
// has none.
TEST(Parse, FirstAuthorWithoutNameGivesEmptyAuthor) {
  auto feed =
      mustParse(feedDoc(bookEntry("<author><uri>x</uri></author><author><name>B</name></author>")));
  ASSERT_EQ(feed->Entries.size(), 1u);
  EXPECT_EQ(feed->Entries[0].Author, "");
}

// The multi-byte Unicode spaces around the first title are trimmed. A title made only of such a
// space is blank, so the second entry is skipped.
TEST(Parse, TrimsUnicodeSpaceToo) {
  auto feed = mustParse(
      feedDoc("<entry><title>\xC2\xA0\xE2\x80\x83Title\xE3\x80\x80</title>"
              "<link rel=\"subsection\" href=\"a\"/></entry>"
              "<entry><title>\xC2\xA0</title><link rel=\"subsection\" href=\"a\"/></entry>"));
  ASSERT_EQ(feed->Entries.size(), 1u);
  EXPECT_EQ(feed->Entries[0].Title, "Title");
  EXPECT_EQ(feed->Skipped, 1);
}

TEST(Parse, FeedLevelLinksSetNextAndSearch) {
  struct Case {
    const char* name;
    std::string links;
    std::string next, search;
  } cases[] = {
      {"second next wins", "<link rel=\"next\" href=\"p2\"/><link rel=\"next\" href=\"p3\"/>",
       "https://example.org/opds/p3", ""},
      {"later empty href clears", "<link rel=\"next\" href=\"p2\"/><link rel=\"next\" href=\" \"/>",
       "", ""},
      {"rel is compared exactly",
       "<link rel=\"Next\" href=\"p2\"/><link rel=\"next page\" href=\"x\"/>", "", ""},
      {"search", "<link rel=\"search\" href=\"//other.example/os.xml\"/>", "",
       "https://other.example/os.xml"},
      {"search template keeps its braces",
       "<link rel=\"search\" type=\"application/atom+xml\" href=\"search/{searchTerms}?id=a b\"/>",
       "", "https://example.org/opds/search/{searchTerms}?id=a%20b"},
      {"links of entries do not count", bookEntry("<link rel=\"next\" href=\"p2\"/>"), "", ""},
  };
  // A later link replaces an earlier one, even when its href resolves to empty. rel must equal
  // "next" or "search" exactly. A protocol-relative href takes the base's scheme. A search href
  // with '{' goes through template resolution, which keeps the braces but encodes the space. Next
  // inside an entry is never read.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto feed = mustParse(feedDoc(c.links));
    EXPECT_EQ(feed->Next, c.next);
    EXPECT_EQ(feed->SearchHref, c.search);
  }
  auto typed =
      mustParse(feedDoc("<link rel=\"search\" type=\" application/atom+xml \" href=\"s\"/>"));
  // SearchType is the link's type with its surrounding spaces trimmed.
  EXPECT_EQ(typed->SearchType, "application/atom+xml");
}

TEST(Parse, HrefsStayRelativeWithoutABase) {
  // With an empty base, hrefs come back exactly as written, relative or not.
  auto feed = mustParse(feedDoc("<link rel=\"next\" href=\"p2\"/>" + bookEntry("")), "");
  EXPECT_EQ(feed->Next, "p2");
  ASSERT_EQ(feed->Entries.size(), 1u);
  EXPECT_EQ(feed->Entries[0].Links[0].Href, "/b.epub");
}

// Paging numbers count only in the OpenSearch 1.1 namespace, matched by URI rather than by prefix,
// and only as children of the root. A value that is negative, not a number, empty, absent or above
// the int range gives -1.
TEST(Parse, OpenSearchNumbersNeedTheirNamespace) {
  struct Case {
    const char* name;
    std::string root_attrs, body;
    int total;
  } cases[] = {
      {"trimmed", "", "<opensearch:totalResults> 42 </opensearch:totalResults>", 42},
      {"plus sign", "", "<opensearch:totalResults>+7</opensearch:totalResults>", 7},
      {"negative", "", "<opensearch:totalResults>-5</opensearch:totalResults>", -1},
      {"not a number", "", "<opensearch:totalResults>abc</opensearch:totalResults>", -1},
      {"empty", "", "<opensearch:totalResults/>", -1},
      {"too large", "", "<opensearch:totalResults>99999999999</opensearch:totalResults>", -1},
      {"absent", "", "", -1},
      {"last wins", "",
       "<opensearch:totalResults>1</opensearch:totalResults>"
       "<opensearch:totalResults>2</opensearch:totalResults>",
       2},
      {"Atom namespace", "", "<totalResults>5</totalResults>", -1},
      {"other prefix, same namespace", " xmlns:os=\"http://a9.com/-/spec/opensearch/1.1/\"",
       "<os:totalResults>6</os:totalResults>", 6},
      {"declared on the element", "",
       "<totalResults xmlns=\"http://a9.com/-/spec/opensearch/1.1/\">8</totalResults>", 8},
      {"no trailing slash", " xmlns:os=\"http://a9.com/-/spec/opensearch/1.1\"",
       "<os:totalResults>6</os:totalResults>", -1},
      {"OpenSearch 1.0", " xmlns:os=\"http://a9.com/-/spec/opensearchrss/1.0/\"",
       "<os:totalResults>6</os:totalResults>", -1},
      {"unbound prefix", "", "<os:totalResults>6</os:totalResults>", -1},
      {"inside an entry", "", bookEntry("<opensearch:totalResults>9</opensearch:totalResults>"),
       -1},
  };
  // Near-miss namespace URIs and an unbound prefix resolve to a different or empty namespace, so
  // the value is ignored. A declaration on the element itself is honoured.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string doc =
        "<feed xmlns=\"http://www.w3.org/2005/Atom\" "
        "xmlns:opensearch=\"http://a9.com/-/spec/opensearch/1.1/\"" +
        c.root_attrs + ">" + c.body + "</feed>";
    auto feed = mustParse(doc);
    EXPECT_EQ(feed->Total, c.total);
    // Only totalResults is ever given, so the other two stay at -1 in every case.
    EXPECT_EQ(feed->ItemsPerPage, -1);
    EXPECT_EQ(feed->StartIndex, -1);
  }
}

// An indirect acquisition's children describe what the wrapper holds; only
// the link's own children count, at any namespace prefix.
TEST(Parse, IndirectAcquisitionsAreMarked) {
  auto feed = mustParse(feedDoc(R"(
  <entry><title>Wrapped</title>
    <link rel="http://opds-spec.org/acquisition/borrow" href="/loan" type="text/html">
      <opds:indirectAcquisition xmlns:opds="http://opds-spec.org/2010/catalog"
          type="application/vnd.adobe.adept+xml">
        <opds:indirectAcquisition type="application/epub+zip"/>
      </opds:indirectAcquisition>
    </link>
    <link rel="http://opds-spec.org/acquisition" href="/b.epub" type="application/epub+zip"/>
    <indirectAcquisition type="application/pdf"/>
  </entry>)"));
  ASSERT_EQ(feed->Entries.size(), 1u);
  const auto& links = feed->Entries[0].Links;
  ASSERT_EQ(links.size(), 2u);
  // The outer indirectAcquisition is a direct child of the link and marks it. The nested one is
  // deeper and not looked at.
  EXPECT_TRUE(links[0].Indirect);
  // The indirectAcquisition after the second link is the entry's child, not the link's, so it does
  // not mark the link.
  EXPECT_FALSE(links[1].Indirect);
}

TEST(Parse, LinkLength) {
  struct Case {
    const char* length;
    int64_t want;
  } good[] = {
      {"", 0},
      {"0", 0},
      {" 12 ", 12},
      {"+5", 5},
      {"-3", -3},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  // An empty value gives 0. Spaces are trimmed and a sign is allowed, and both ends of the int64
  // range fit.
  for (const auto& c : good) {
    SCOPED_TRACE(c.length);
    auto feed = mustParse(feedDoc(bookEntry(
        std::string("<link rel=\"subsection\" href=\"x\" length=\"") + c.length + "\"/>")));
    ASSERT_EQ(feed->Entries.size(), 1u);
    ASSERT_EQ(feed->Entries[0].Links.size(), 2u);
    EXPECT_EQ(feed->Entries[0].Links[1].Length, c.want);
  }
  // Each must fail: a stray character, an inner space, blank after trimming, hex, one past
  // INT64_MAX, a decimal point, or a sign alone.
  const char* bad[] = {"12a", "1 2", " ", "0x10", "9223372036854775808", "1.5", "-"};
  for (const char* length : bad) {
    SCOPED_TRACE(length);
    std::string link = std::string("<link href=\"x\" length=\"") + length + "\"/>";
    mustFail(feedDoc(bookEntry(link)));
    mustFail(feedDoc(link));  // a feed-level link counts too
    // Even on an entry that is dropped anyway.
    mustFail(feedDoc("<entry>" + link + "</entry>"));
  }
  EXPECT_EQ(mustFail(feedDoc(bookEntry("<link href=\"x\" length=\"12a\"/>"))),
            "parse opds feed: line 3, column 116: link length \"12a\" is not a 64-bit integer");
  // A link where no link is read is not looked at.
  auto feed = mustParse(feedDoc(bookEntry("<author><link length=\"zz\"/></author>")));
  // The link inside <author> is below the entry's children, where only a first author's name is
  // read, so its length is never parsed.
  EXPECT_EQ(feed->Entries.size(), 1u);
}

}  // namespace
}  // namespace opds::catalog
