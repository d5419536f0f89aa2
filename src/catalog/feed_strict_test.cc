// How strictly Parse reads a document, and what hostile input does to it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "catalog/feed.h"

namespace opds::catalog {
namespace {

constexpr const char* kBase = "https://example.org/opds/root.xml";
// The smallest entry Parse keeps: a title plus an acquisition link. Anything less would be dropped
// and counted in Skipped instead of appearing in Entries.
constexpr const char* kEntry =
    "<entry><title>Book</title><link rel=\"http://opds-spec.org/acquisition\" "
    "href=\"/b.epub\"/></entry>";

// Puts `prolog` before an Atom-namespaced <feed> root holding `body`, so a case changes only what
// precedes the root or what sits inside it.
std::string withEntry(const std::string& prolog, const std::string& body = kEntry) {
  return prolog + "<feed xmlns=\"http://www.w3.org/2005/Atom\">" + body + "</feed>";
}

// Each document differs from a plain one only in its prolog, line ends or prefixes, and each must
// still give exactly the one entry titled "Book". The prefixed root passes because elements are
// matched by local name, and its subsection link makes that entry a navigation one.
TEST(ParseStrict, AcceptsWellFormedUtf8Documents) {
  struct Case {
    const char* name;
    std::string doc;
  } cases[] = {
      {"no declaration", withEntry("")},
      {"upper-case UTF-8", withEntry("<?xml version=\"1.0\" encoding=\"UTF-8\"?>")},
      {"lower-case utf-8", withEntry("<?xml version=\"1.0\" encoding=\"utf-8\"?>")},
      {"mixed case", withEntry("<?xml version='1.0' encoding='Utf-8' standalone='yes'?>")},
      {"byte order mark", withEntry("\xEF\xBB\xBF<?xml version=\"1.0\"?>")},
      {"comments and instructions",
       withEntry("<!-- c --><?pi x?>", std::string(kEntry) + "<!--x-->")},
      {"document type without entities", withEntry("<!DOCTYPE feed>")},
      {"declared entity left unused",
       withEntry("<!DOCTYPE feed [<!ENTITY e \"x\"><!ENTITY f SYSTEM \"file:///etc/passwd\">]>")},
      {"external subset, no references",
       withEntry("<!DOCTYPE feed SYSTEM \"http://127.0.0.1:9/x.dtd\">")},
      {"prefixed root",
       "<a:feed xmlns:a=\"http://www.w3.org/2005/Atom\"><a:entry><a:title>Book</a:title>"
       "<a:link rel=\"subsection\" href=\"x\"/></a:entry></a:feed>"},
      {"CRLF line ends", withEntry("<?xml version=\"1.0\"?>\r\n", std::string(kEntry) + "\r\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto feed = Parse(c.doc, kBase);
    // ASSERT rather than EXPECT, so a failed parse stops the case before the empty result is
    // dereferenced.
    ASSERT_TRUE(feed) << feed.error().message();
    ASSERT_EQ((*feed)->Entries.size(), 1u);
    EXPECT_EQ((*feed)->Entries[0].Title, "Book");
  }
}

// Every document here must fail, and every message must start with the prefix Parse adds. Where
// `want` is set, the message must also begin with it, including the line and column the reader
// reports.
TEST(ParseStrict, RefusesAnythingElse) {
  struct Case {
    const char* name;
    std::string doc;
    std::string want;  // the full message; empty: only the prefix is checked
  } cases[] = {
      {"empty", "", "parse opds feed: line 1, column 1: no element found"},
      {"HTML page",
       "<!DOCTYPE html><html><head><title>502</title></head><body>Bad gateway</body></html>",
       "parse opds feed: line 1, column 16: expected element <feed> but have <html>"},
      {"OpenSearch description", "<OpenSearchDescription/>", ""},
      {"Latin-1 declared", withEntry("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"),
       "parse opds feed: line 1, column 1: encoding \"ISO-8859-1\" declared but only UTF-8 is "
       "read"},
      {"utf8 without the dash", withEntry("<?xml version=\"1.0\" encoding=\"utf8\"?>"), ""},
      {"UTF-16 declared", withEntry("<?xml version=\"1.0\" encoding=\"UTF-16\"?>"), ""},
      {"UTF-16 byte order mark", std::string("\xFF\xFE<\0f\0e\0e\0d\0/\0>\0", 16),
       "parse opds feed: line 1, column 1: document in UTF-16, only UTF-8 is read"},
      {"UTF-16 big-endian mark", std::string("\xFE\xFF\0<\0f\0e\0e\0d\0/\0>", 16), ""},
      {"UTF-16 without a mark", std::string("<\0f\0e\0e\0d\0/\0>\0", 14), ""},
      {"XML 1.1", withEntry("<?xml version=\"1.1\"?>"),
       "parse opds feed: line 1, column 1: unsupported XML version \"1.1\""},
      {"HTML entity", withEntry("", "<title>a&nbsp;b</title>"),
       "parse opds feed: line 1, column 51: undefined entity"},
      {"HTML entity in an attribute", withEntry("", "<link rel=\"next\" href=\"a&nbsp;b\"/>"), ""},
      {"truncated", withEntry("").substr(0, 60), ""},
      {"mismatched tag", "<feed><entry></feed></entry>", ""},
      {"junk after the root", withEntry("") + "<feed/>", ""},
      {"two roots' text", withEntry("") + "tail", ""},
      {"invalid byte", withEntry("", "<title>a\xFF</title>"), ""},
      {"overlong form", withEntry("", "<title>\xC0\xAF</title>"), ""},
      {"surrogate", withEntry("", "<title>\xED\xA0\x80</title>"), ""},
      {"cut sequence", withEntry("", "<title>\xE2\x82</title>"), ""},
      {"above U+10FFFF", withEntry("", "<title>\xF4\x90\x80\x80</title>"), ""},
      {"invalid byte in a name", withEntry("", "<ti\xFFtle/>"), ""},
      {"control character", withEntry("", "<title>a\x01</title>"), ""},
      {"reference to NUL", withEntry("", "<title>&#0;</title>"), ""},
      {"unquoted attribute", withEntry("", "<link href=x/>"), ""},
      {"duplicate attribute", withEntry("", "<link href=\"x\" href=\"y\"/>"), ""},
      {"declared entity used",
       withEntry("<!DOCTYPE feed [<!ENTITY e \"x\">]>", "<title>&e;</title>"), ""},
      {"declared entity used in an attribute",
       withEntry("<!DOCTYPE feed [<!ENTITY e \"x\">]>", "<link rel=\"next\" href=\"&e;\"/>"), ""},
      {"empty declared entity used in an attribute",
       withEntry("<!DOCTYPE feed [<!ENTITY e \"\">]>", "<link rel=\"next\" href=\"a&e;\"/>"), ""},
      {"external entity used",
       withEntry("<!DOCTYPE feed [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>",
                 "<title>&e;</title>"),
       ""},
      {"entity an external subset might declare",
       withEntry("<!DOCTYPE feed SYSTEM \"x.dtd\">", "<title>&nbsp;</title>"), ""},
      {"the same in an attribute",
       withEntry("<!DOCTYPE feed SYSTEM \"x.dtd\">", "<link rel=\"next\" href=\"a&nbsp;\"/>"), ""},
      {"parameter entity",
       withEntry("<!DOCTYPE feed [<!ENTITY % p \"<!ENTITY e 'x'>\"> %p;]>", "<title>&e;</title>"),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto feed = Parse(c.doc, kBase);
    ASSERT_FALSE(feed);
    const std::string& msg = feed.error().message();
    // rfind from position 0 can only match at index 0, so it returns 0 exactly when the message
    // begins with the prefix.
    EXPECT_EQ(msg.rfind("parse opds feed: ", 0), 0u) << msg;
    if (!c.want.empty()) {
      // Only the first want.size() characters are compared, so the message may carry more detail
      // after the expected text.
      EXPECT_EQ(msg.substr(0, c.want.size()), c.want);
    }
  }
}

// The classic entity bomb: nine levels of ten references each.
std::string lolDoctype() {
  // lol0 is 30 characters, and each later level holds ten references to the level below. Expanding
  // lol9 in full would give 30 times 10^9 characters.
  std::string d = "<!DOCTYPE feed [<!ENTITY lol0 \"lollollollollollollollollollol\">";
  for (int i = 1; i <= 9; ++i) {
    d += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) d += "&lol" + std::to_string(i - 1) + ";";
    d += "\">";
  }
  return d + "]>";
}

// The ATTLIST defaults would give the first link rel "next" and the second an href. Parse does not
// apply them, so the link without rel sets nothing and the search link keeps an empty href.
TEST(ParseStrict, AttributeDefaultsOfADtdAreNotApplied) {
  auto feed = Parse(withEntry("<!DOCTYPE feed [<!ENTITY e \"x\">"
                              "<!ATTLIST link rel CDATA \"&e;next\" href CDATA \"/injected\">]>",
                              "<link href=\"p2\"/><link rel=\"search\"/>"),
                    kBase);
  ASSERT_TRUE(feed) << feed.error().message();
  EXPECT_EQ((*feed)->Next, "");
  EXPECT_EQ((*feed)->SearchHref, "");
}

TEST(ParseStrict, EntityBombsFailWithoutExpanding) {
  // Each body uses the top entity in a different place: feed-level text, a feed link's attribute,
  // and an entry's title.
  for (std::string body : {"<title>&lol9;</title>", "<link rel=\"next\" href=\"&lol9;\"/>",
                           "<entry><title>&lol9;</title></entry>"}) {
    SCOPED_TRACE(body);
    // The time is measured so that expanding before failing would still make the test fail.
    auto start = std::chrono::steady_clock::now();
    auto feed = Parse(withEntry(lolDoctype(), body), kBase);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(feed);
    EXPECT_EQ(feed.error().message().rfind("parse opds feed: ", 0), 0u);
    // Expanding would write gigabytes; failing takes well under a second.
    EXPECT_LT(took, std::chrono::seconds(5));
  }
}

TEST(ParseStrict, DeepNestingFails) {
  std::string doc = "<feed>";
  // These are 200000 open tags that are never closed. With the root at depth 1, the 10000th <a> is
  // the first element deeper than 10000, and it starts at column 6 + 3*9999 + 1 = 30004.
  for (int i = 0; i < 200000; ++i) doc += "<a>";
  auto feed = Parse(doc, kBase);
  ASSERT_FALSE(feed);
  EXPECT_EQ(feed.error().message(),
            "parse opds feed: line 1, column 30004: elements nested more than 10000 deep");
  // 10000 levels are still read.
  std::string ok = "<feed>";
  // The root plus 9999 nested <a> is exactly 10000 levels, the deepest allowed. The entry after
  // them is back at depth 2.
  for (int i = 1; i < 10000; ++i) ok += "<a>";
  for (int i = 1; i < 10000; ++i) ok += "</a>";
  ok += std::string(kEntry) + "</feed>";
  EXPECT_TRUE(Parse(ok, kBase));
}

TEST(ParseStrict, HugeValuesAreRead) {
  // 4 << 20 is 4194304 bytes, used for each of the title, the href and the type.
  std::string big(4 << 20, 'x');
  auto feed =
      Parse(withEntry("", "<entry><title>" + big + "</title><link rel=\"subsection\" href=\"" +
                              big + "\" type=\"" + big + "\"/></entry>"),
            kBase);
  ASSERT_TRUE(feed) << feed.error().message();
  ASSERT_EQ((*feed)->Entries.size(), 1u);
  EXPECT_EQ((*feed)->Entries[0].Title.size(), big.size());
  EXPECT_EQ((*feed)->Entries[0].Links[0].Href, "https://example.org/opds/" + big);
}

TEST(ParseStrict, TruncatedAtEveryPointFailsCleanly) {
  // With two entries, the cut points fall inside tags, attributes, text and between elements.
  std::string doc = withEntry("<?xml version=\"1.0\"?>", std::string(kEntry) + kEntry);
  // n stays below doc.size(), so every cut, including the empty one, drops at least the final '>'
  // of </feed>. Only the whole document may parse.
  for (size_t n = 0; n < doc.size(); ++n) {
    auto feed = Parse(doc.substr(0, n), kBase);
    ASSERT_FALSE(feed) << n;
    EXPECT_EQ(feed.error().message().rfind("parse opds feed: ", 0), 0u);
  }
  EXPECT_TRUE(Parse(doc, kBase));
}

}  // namespace
}  // namespace opds::catalog
