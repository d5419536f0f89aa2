/*
 * Tests for the OpenSearch side of catalog search: ParseOpenSearch picks one Url template out of a
 * description document, resolves it against the address it was fetched from when one is given, and
 * reports failures with a fixed prefix; SearchURL fills a template with a query; percentEncode
 * escapes a query byte by byte. Each test is table-driven and runs every case through the same
 * call, so a new case needs only a new row.
 */
#include "catalog/search.h"

#include <gtest/gtest.h>

namespace opds::catalog {
namespace {

std::string description(const std::string& urls) {
  // Wraps the given Url elements in a minimal UTF-8 description with the OpenSearch 1.1 namespace
  // and a ShortName, so each case writes only the part it varies.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<OpenSearchDescription xmlns=\"http://a9.com/-/spec/opensearch/1.1/\">"
         "<ShortName>Books</ShortName>" +
         urls + "</OpenSearchDescription>";
}

// An Atom type wins even when listed later and even with a profile parameter; with no Atom entry,
// the first Url with a non-blank template wins. A template is returned as written (not trimmed),
// with XML references decoded. The root and its attributes match by local name in any namespace,
// and only direct children of the root count.
TEST(ParseOpenSearch, TakesTheFirstAtomTemplateElseTheFirstUsable) {
  struct Case {
    const char* name;
    std::string doc;
    std::string want;
  } cases[] = {
      {"single",
       description("<Url type=\"application/atom+xml\" template=\"/s?q={searchTerms}\"/>"),
       "/s?q={searchTerms}"},
      {"blank first",
       description("<Url type=\"application/atom+xml\" template=\"   \"/>"
                   "<Url type=\"application/atom+xml\" template=\"/s?q={searchTerms}\"/>"),
       "/s?q={searchTerms}"},
      {"missing template first",
       description("<Url type=\"text/html\"/><Url template=\"/b?{searchTerms}\"/>"),
       "/b?{searchTerms}"},
      {"html listed before atom",
       description("<Url type=\"text/html\" template=\"/html?q={searchTerms}\"/>"
                   "<Url type=\"application/atom+xml;profile=opds-catalog\" "
                   "template=\"/atom?q={searchTerms}\"/>"
                   "<Url type=\"application/atom+xml\" template=\"/second?q={searchTerms}\"/>"),
       "/atom?q={searchTerms}"},
      {"no atom: the first",
       description("<Url type=\"text/html\" template=\"/html?q={searchTerms}\"/>"
                   "<Url type=\"application/rss+xml\" template=\"/rss?q={searchTerms}\"/>"),
       "/html?q={searchTerms}"},
      {"surrounding space kept", description("<Url template=\"  /s?q={searchTerms} \"/>"),
       "  /s?q={searchTerms} "},
      {"references decoded", description("<Url template=\"/s?q={searchTerms}&amp;page=1\"/>"),
       "/s?q={searchTerms}&page=1"},
      {"any namespace, prefixed attribute",
       "<os:OpenSearchDescription xmlns:os=\"urn:x\"><os:Url os:template=\"/t\"/>"
       "</os:OpenSearchDescription>",
       "/t"},
      {"nested Url ignored",
       description("<Query><Url template=\"/inner\"/></Query><Url template=\"/outer\"/>"),
       "/outer"},
  };
  // ASSERT_TRUE returns from the whole test on the first failing case, so later rows are not run;
  // it also keeps *got from being read when parsing failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseOpenSearch(c.doc);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseOpenSearch, ResolvesARelativeTemplateAgainstTheDescriptionsAddress) {
  struct Case {
    const char* name;
    std::string tmpl;
    std::string want;
  } cases[] = {
      {"fragment template", "search/results.xml#{searchTerms}",
       "http://h:8080/opds/search/results.xml#{searchTerms}"},
      {"rooted path", "/s?q={searchTerms}&amp;p={startPage?}",
       "http://h:8080/s?q={searchTerms}&p={startPage?}"},
      {"absolute stays", "https://other.example/q/{searchTerms}",
       "https://other.example/q/{searchTerms}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseOpenSearch(
        description("<Url type=\"application/atom+xml\" template=\"" + c.tmpl + "\"/>"),
        "http://h:8080/opds/opensearch.xml");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// Every message starts with "parse opensearch description: ". Rows that check only that prefix are
// ones where the rest comes from the XML reader's own wording.
TEST(ParseOpenSearch, Failures) {
  struct Case {
    const char* name;
    std::string doc;
    // A malformed element after a usable template still fails, so the whole document is read
    // before a template is returned.
    std::string want;  // full message, or a prefix when it ends in ": "
  } cases[] = {
      {"no Url", description(""), "parse opensearch description: no Url template found"},
      {"only blank templates", description("<Url template=\"\"/><Url template=\" \t\"/>"),
       "parse opensearch description: no Url template found"},
      {"an Atom feed", "<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>x</title></feed>",
       "parse opensearch description: line 1, column 1: expected element <OpenSearchDescription> "
       "but have <feed>"},
      {"empty body", "", "parse opensearch description: line 1, column 1: no element found"},
      {"malformed after the template", description("<Url template=\"/s\"/><Url>"),
       "parse opensearch description: "},
      {"Latin-1", "<?xml version=\"1.0\" encoding=\"latin1\"?>" + description(""),
       "parse opensearch description: "},
      {"HTML entity", description("<Url template=\"/s?q=&nbsp;\"/>"),
       "parse opensearch description: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseOpenSearch(c.doc);
    ASSERT_FALSE(got);
    // rfind(want, 0) can only match at position 0, so comparing it with 0 is a prefix test.
    if (c.want.ends_with(": ")) {
      EXPECT_EQ(got.error().message().rfind(c.want, 0), 0u) << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

// A required parameter other than searchTerms, such as {startIndex}, is kept as written. Optional
// ones, including prefixed ones like {os:count?} and the bare {?}, become empty. Only the first
// searchTerms is filled, so "/s/{searchTerms}/{searchTerms}" with "a b" gives
// "/s/a%20b/{searchTerms}". An unclosed "{" and the surrounding spaces are kept.
TEST(SearchURL, FillsTheFirstPlaceholderAndEmptiesOptionalOnes) {
  struct Case {
    const char* tmpl;
    const char* query;
    const char* want;
  } cases[] = {
      {"https://x/s?q={searchTerms}", "war & peace", "https://x/s?q=war%20%26%20peace"},
      {"https://x/s?q={searchTerms}&p={startPage?}", "\xC3\xA9", "https://x/s?q=%C3%A9&p="},
      {"https://x/s?q={searchTerms}&n={os:count?}&i={startIndex}", "a",
       "https://x/s?q=a&n=&i={startIndex}"},
      {"https://x/s?q={searchTerms?}", "a b", "https://x/s?q=a%20b"},
      {"https://x/s?{?}&q={searchTerms}{", "a", "https://x/s?&q=a{"},
      {"/s/{searchTerms}/{searchTerms}", "a b", "/s/a%20b/{searchTerms}"},
      {"https://x/all", "ignored", "https://x/all"},
      {"{searchTerms}", "", ""},
      {" {searchTerms} ", "a-b.c_d~e", " a-b.c_d~e "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    EXPECT_EQ(SearchURL(c.tmpl, c.query), c.want);
  }
}

TEST(PercentEncode, KeepsOnlyUnreservedBytes) {
  EXPECT_EQ(percentEncode("war & peace"), "war%20%26%20peace");
  EXPECT_EQ(percentEncode("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(percentEncode("a-b.c_d~e"), "a-b.c_d~e");
  EXPECT_EQ(percentEncode("+/?#%=:@!*'()[]"), "%2B%2F%3F%23%25%3D%3A%40%21%2A%27%28%29%5B%5D");
  // The length argument is needed because the literal starts with a zero byte; the const char*
  // constructor would stop there and give an empty string.
  EXPECT_EQ(percentEncode(std::string("\0\x7f\xff", 3)), "%00%7F%FF");
  int unreserved = 0;
  for (int c = 0; c < 256; ++c) unreserved += isUnreserved(static_cast<unsigned char>(c));
  // Only ASCII letters, digits and "-._~" count as unreserved: 26 + 26 + 10 + 4 = 66 of the 256
  // byte values.
  EXPECT_EQ(unreserved, 26 + 26 + 10 + 4);
}

}  // namespace
}  // namespace opds::catalog
