/*
 * Table-driven tests of Login. The first table checks Reaches against the same origin, an https
 * upgrade, a downgrade, changed ports and hosts, a non-URL and an empty home, and repeats every
 * case with an empty user. The second table checks which home and credentials For and ServedFrom
 * produce. It ends by checking that a login moved to https stays there.
 */
#include "net/login.h"

#include <gtest/gtest.h>

#include <string>

namespace opds::http {
namespace {

TEST(Login, ReachesTheSameOriginAndItsHttpsUpgradeOnly) {
  struct Case {
    const char* home;
    const char* url;
    bool want;
  } cases[] = {
      {"http://h/opds", "http://h/books/1.epub", true},
      {"http://h:80/opds", "http://H/x", true},
      {"http://h/opds", "https://h/opds", true},
      {"http://h/opds", "https://h:443/x", true},
      {"https://h/opds", "http://h/opds", false},  // a downgrade
      {"http://h/opds", "https://h:8443/x", false},
      {"http://h:8080/opds", "https://h/x", false},
      {"http://h/opds", "http://h:81/x", false},
      {"http://h/opds", "http://other/x", false},
      {"http://h/opds", "https://other/x", false},
      {"http://h/opds", "not a url", false},
      {"", "http://h/x", false},
  };
  for (const auto& c : cases) {
    // Labels any failure with its home and url, so a failing row in the table can be found.
    SCOPED_TRACE(std::string(c.home) + " -> " + c.url);
    EXPECT_EQ(Login(c.home, "u", "p").Reaches(c.url), c.want);
    // No user: no login, whatever the password.
    EXPECT_FALSE(Login(c.home, "", "p").Reaches(c.url));
  }
}

// Where the login belongs once a request or a page has moved: only an
// upgrade moves it, and after one it never goes back to plain http.
TEST(Login, MovesWithAnUpgradeAndNeverBack) {
  // Every case starts from plain http, so the upgrade cases really do move the login to https.
  const Login login("http://h/opds", "u", "p");
  struct Case {
    const char* name;
    Login got;
    const char* want_home;  // "" for no login
  } cases[] = {
      {"for the same origin", login.For("http://h/b/1.epub"), "http://h/b/1.epub"},
      {"for the upgrade", login.For("https://h/opds/"), "https://h/opds/"},
      {"for another host", login.For("http://other/x"), ""},
      {"served from the upgrade", login.ServedFrom("https://h/opds/"), "https://h/opds/"},
      {"served from another host", login.ServedFrom("http://other/x"), "http://h/opds"},
      {"served from nowhere", login.ServedFrom(""), "http://h/opds"},
      {"served back over http after the upgrade",
       login.ServedFrom("https://h/opds/").ServedFrom("http://h/opds"), "https://h/opds/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.home(), c.want_home);
    // A login that moved keeps its user, so it must be non-empty exactly when a home is expected.
    EXPECT_EQ(c.got.empty(), std::string(c.want_home).empty());
    if (!c.got.empty()) {
      EXPECT_EQ(c.got.user() + ":" + c.got.pass(), "u:p");
    }
  }
  // After the move its origin is https on port 443, and reachesOrigin only allows http-to-https,
  // so plain http is refused from then on.
  const Login upgraded = login.ServedFrom("https://h/opds/");
  EXPECT_TRUE(upgraded.Reaches("https://h/b/1.epub"));
  EXPECT_FALSE(upgraded.Reaches("http://h/b/1.epub"));
  // A default Login has no user, so For returns none before it even looks at the URL.
  EXPECT_TRUE(Login().For("http://h/x").empty());
}

}  // namespace
}  // namespace opds::http
