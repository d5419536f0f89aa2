/*
 * Tests for URI reference resolution. They check ResolveURL against the worked examples of RFC
 * 3986 section 5.4 and against catalog-style hrefs. They also check RemoveDotSegments on its own,
 * which hrefs are rejected, behaviour without a base, and how ParseUriReference keeps absent
 * components apart from empty ones.
 */
#include "catalog/uri.h"

#include <gtest/gtest.h>

namespace opds::catalog {
namespace {

struct Case {
  const char* ref;
  const char* want;
};

// Every row is resolved against the same base text, which ResolveURL parses again on each call.
void expectResolved(const char* base, const Case* cases, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(cases[i].ref);
    EXPECT_EQ(ResolveURL(base, cases[i].ref), cases[i].want);
  }
}

TEST(Uri, ResolvesTheNormalExamplesOfRfc3986) {
  const Case cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
  };
  expectResolved("http://a/b/c/d;p?q", cases, std::size(cases));
  // The empty reference is the base itself (section 5.4.1); ResolveURL
  // treats an empty href as none, so ask ResolveReference directly.
  auto base = ParseUriReference("http://a/b/c/d;p?q");
  // The empty string parses to a reference with an empty path and no components. ResolveReference
  // then takes the base path and base query, and the fragment from the reference, which is absent,
  // giving the base back unchanged.
  auto empty = ParseUriReference("");
  ASSERT_TRUE(base && empty);
  EXPECT_EQ(ResolveReference(*base, *empty), "http://a/b/c/d;p?q");
}

TEST(Uri, ResolvesTheAbnormalExamplesOfRfc3986) {
  const Case cases[] = {
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},  // the strict reading
  };
  expectResolved("http://a/b/c/d;p?q", cases, std::size(cases));
}

// For "a/b/../../..", "a" and "/b" move to the output. Each "/.." then cuts back to the last '/',
// and to nothing once none is left. The final "/.." leaves "/" in the input, which moves out,
// giving "/".
TEST(Uri, RemoveDotSegmentsFollowsTheBufferAlgorithm) {
  const Case cases[] = {
      {"/a/b/c/./../../g", "/a/g"},
      {"mid/content=5/../6", "mid/6"},
      {"", ""},
      {"/", "/"},
      {"/..", "/"},
      {"/a/..", "/"},
      {"../a", "a"},
      {"a/b/../../..", "/"},
      {"/a//../b", "/a/b"},
      {"/a/b", "/a/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    EXPECT_EQ(RemoveDotSegments(c.ref), c.want);
  }
}

// A scheme is lower-cased but the host keeps its case. An existing "%20" escape passes through
// unchanged. In "a#b#c" the fragment is "b#c", and its inner '#' is written as %23.
TEST(Uri, ResolvesAgainstCatalogLocations) {
  const Case cases[] = {
      {"b/c.epub", "https://example.org/opds/b/c.epub"},
      {"/x", "https://example.org/x"},
      {"  next?page=2 ", "https://example.org/opds/next?page=2"},
      {"HTTPS://Other.Example/A", "https://Other.Example/A"},
      {"../covers/a%20b.jpg", "https://example.org/covers/a%20b.jpg"},
      // Bytes a URI cannot hold are sent encoded.
      {"my book.epub", "https://example.org/opds/my%20book.epub"},
      {"t\xC3\xA9l\xC3\xA9.pdf?q=\xC3\xA9#\xC3\xA9",
       "https://example.org/opds/t%C3%A9l%C3%A9.pdf?q=%C3%A9#%C3%A9"},
      {"a#b#c", "https://example.org/opds/a#b%23c"},
      {"//cdn.example:8080/x", "https://cdn.example:8080/x"},
      {"//[::1]:81/x", "https://[::1]:81/x"},
  };
  expectResolved("https://example.org/opds/root.xml", cases, std::size(cases));
  // A base with an authority and an empty path merges as if its path were "/".
  EXPECT_EQ(ResolveURL("http://a", "b"), "http://a/b");
}

// "1ab:c" has a ':' before any "/?#", so it is read as a scheme, which fails because it starts
// with a digit. A space is rejected in a host, though it is accepted in a path.
TEST(Uri, UnparsableReferencesGiveEmpty) {
  const char* cases[] = {
      "",
      "1ab:c",  // not a scheme, and a colon in the first segment
      ":x",     // empty scheme
      "a%zzb",  // bad escape
      "a%4",    // cut escape
      "a\tb",   // control character
      "a\nb",
      "x\x7f",
      "http://exa mple.com/",
      "http://host:port/",  // port not a number
      "http://[::1/x",      // unclosed IP literal
      "?q=%G0",
  };
  for (const char* href : cases) {
    SCOPED_TRACE(href);
    EXPECT_EQ(ResolveURL("http://a/b/c", href), "");
  }
}

// With no base, the reference is only recomposed: dot segments stay because only resolution
// removes them, the scheme is lower-cased, and the host keeps its case. "ht tp" is read as an
// invalid scheme, so that base counts as none.
TEST(Uri, WithoutABaseTheReferenceStaysRelative) {
  EXPECT_EQ(ResolveURL("", "b/../c d?x"), "b/../c%20d?x");
  EXPECT_EQ(ResolveURL("", "Http://A/./b"), "http://A/./b");
  // An unusable base counts as none.
  EXPECT_EQ(ResolveURL("ht tp://x", "/b"), "/b");
}

// The query and fragment are present but empty, so ComposeUri writes back both '?' and '#'.
TEST(Uri, ParseKeepsAbsentAndEmptyComponentsApart) {
  auto p = ParseUriReference("http://u@h:8/p?#");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->scheme, "http");
  EXPECT_EQ(p->authority, "u@h:8");
  EXPECT_EQ(p->path, "/p");
  EXPECT_TRUE(p->has_query);
  EXPECT_EQ(p->query, "");
  EXPECT_TRUE(p->has_fragment);
  EXPECT_EQ(ComposeUri(*p), "http://u@h:8/p?#");
  auto q = ParseUriReference("p");
  ASSERT_TRUE(q);
  EXPECT_FALSE(q->has_scheme || q->has_authority || q->has_query || q->has_fragment);
}

}  // namespace
}  // namespace opds::catalog
