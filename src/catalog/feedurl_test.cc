/*
 * Table test of withPerPage: each case gives a URL, a feed kind and the exact string expected. The
 * cases cover replacing per_page, sorting names, re-encoding, empty pairs, fragments, non-book
 * kinds and an unparsable URL.
 */
#include "catalog/feedurl.h"

#include <gtest/gtest.h>

namespace opds::catalog {
namespace {

// Only KindAcquisition rewrites; the navigation case shows that other kinds return the input byte
// for byte, even its lower-case "%7e".
TEST(WithPerPage, BookFeedsAskForFortyFivePerPageInTheStandardQueryForm) {
  struct Case {
    const char* name;
    std::string url;
    catalog::Kind kind;
    std::string want;
  } cases[] = {
      {"no query", "https://x.org/new", catalog::KindAcquisition, "https://x.org/new?per_page=45"},
      {"other value replaced, names sorted", "https://x.org/new?q=a&per_page=10&b=2",
       catalog::KindAcquisition, "https://x.org/new?b=2&per_page=45&q=a"},
      {"every value of the name replaced", "http://x.org/n?per_page=1&per_page=2",
       catalog::KindAcquisition, "http://x.org/n?per_page=45"},
      {"values percent-encoded, order within a name kept",
       "http://x.org/s?z=2&q=war%20and+peace&z=1&e=%C3%A9", catalog::KindAcquisition,
       "http://x.org/s?e=%C3%A9&per_page=45&q=war+and+peace&z=2&z=1"},
      {"empty pairs dropped, bare names kept", "http://x.org/s?&a&&b=", catalog::KindAcquisition,
       "http://x.org/s?a=&b=&per_page=45"},
      {"fragment kept", "http://x.org/s?a=1#top", catalog::KindAcquisition,
       "http://x.org/s?a=1&per_page=45#top"},
      {"navigation kind unchanged byte for byte", "http://x.org/s?per_page=10&%7e=1",
       catalog::KindNavigation, "http://x.org/s?per_page=10&%7e=1"},
      {"unknown kind unchanged", "http://x.org/s?b=1&a=2", catalog::KindNone,
       "http://x.org/s?b=1&a=2"},
      {"unparsable unchanged", "http://x.org/%zz", catalog::KindAcquisition, "http://x.org/%zz"},
  };
  for (const auto& c : cases) {
    // Labels any failing expectation with the case name, since all cases share one test.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(withPerPage(c.url, c.kind), c.want);
  }
}

}  // namespace
}  // namespace opds::catalog
