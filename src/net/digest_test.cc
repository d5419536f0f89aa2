/*
 * Tests the Digest helpers in three ways: AnswerFor against a fully known answer, Parse over a
 * table of fields that should or should not yield a challenge, and the per-origin count kept by
 * Learn, Answer and Forget.
 */
#include "net/digest.h"

#include <gtest/gtest.h>

namespace opds::http::digest {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// With qop auth, a count of 1 and a fixed client nonce, the output is fully determined, so the
// whole header is compared, response digest included.
TEST(Digest, TheAnswerOfTheStandardsExample) {
  Challenge c;
  c.realm = "testrealm@host.com";
  c.nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
  c.opaque = "5ccc069c403ebaf9f0171e9517f40e41";
  c.qop = "auth";
  EXPECT_EQ(AnswerFor(c, "Mufasa", "Circle Of Life", "/dir/index.html", 1, "0a4f113b"),
            "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
            "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", "
            "response=\"6629fae49393a05397450978507c4ef1\", "
            "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\", qop=auth, nc=00000001, "
            "cnonce=\"0a4f113b\"");
}

// The accepted cases cover a comma inside a quoted nonce, a qop list of which only auth is kept, a
// Basic challenge before the Digest one in the same field, a lower-case field name and escaped
// quotes in the realm. The rejected cases cover auth-int alone, an unknown algorithm, a missing
// nonce and a Basic challenge alone.
TEST(Digest, ChallengesThisClientCanAnswer) {
  struct Case {
    const char* name;
    Fields headers;
    std::optional<Challenge> want;
  } cases[] = {
      {"one challenge",
       {{"WWW-Authenticate",
         "Digest realm=\"r\", nonce=\"n,1\", qop=\"auth,auth-int\", "
         "algorithm=MD5, opaque=\"o\""}},
       Challenge{"r", "n,1", "o", "MD5", "auth", false}},
      {"after a Basic one in the same field",
       {{"WWW-Authenticate", "Basic realm=\"b\", Digest realm=\"r\", nonce=\"n\", stale=TRUE"}},
       Challenge{"r", "n", "", "", "", true}},
      {"in the second field",
       {{"www-authenticate", "Basic realm=\"b\""},
        {"WWW-Authenticate", "Digest nonce=\"n\", realm=\"a \\\"q\\\"\""}},
       Challenge{"a \"q\"", "n", "", "", "", false}},
      {"SHA-256",
       {{"WWW-Authenticate", "Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256"}},
       Challenge{"r", "n", "", "SHA-256", "", false}},
      {"only auth-int",
       {{"WWW-Authenticate", "Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\""}},
       std::nullopt},
      {"an unknown algorithm",
       {{"WWW-Authenticate", "Digest realm=\"r\", nonce=\"n\", algorithm=SHA-512-256"}},
       std::nullopt},
      {"no nonce", {{"WWW-Authenticate", "Digest realm=\"r\""}}, std::nullopt},
      {"Basic only", {{"WWW-Authenticate", "Basic realm=\"r\""}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Parse(c.headers);
    // Challenge defines no ==, so presence is checked first and the fields are then compared one
    // by one.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->realm, c.want->realm);
    EXPECT_EQ(got->nonce, c.want->nonce);
    EXPECT_EQ(got->opaque, c.want->opaque);
    EXPECT_EQ(got->algorithm, c.want->algorithm);
    EXPECT_EQ(got->qop, c.want->qop);
    EXPECT_EQ(got->stale, c.want->stale);
  }
}

TEST(Digest, RememberedChallengesCountTheirUses) {
  // The store is process-wide, so an origin that no other test uses keeps their counts out of this
  // one.
  const std::string origin = "http://digest-count.test:80";
  EXPECT_FALSE(Answer(origin, "u", "p", "/"));
  // Learn starts the count at 0, and each Answer then raises it by one.
  Learn(origin, Challenge{"r", "n", "", "", "auth", false});
  auto first = Answer(origin, "u", "p", "/a");
  auto second = Answer(origin, "u", "p", "/a");
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->find("nc=00000001"), std::string::npos) << *first;
  EXPECT_NE(second->find("nc=00000002"), std::string::npos) << *second;
  // After Forget, Answer has nothing to answer from again.
  Forget(origin);
  EXPECT_FALSE(Answer(origin, "u", "p", "/"));
}

}  // namespace
}  // namespace opds::http::digest
