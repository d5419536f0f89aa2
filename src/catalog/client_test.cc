/*
 * Tests the catalog client end to end against a local HTTP server that records each request it
 * receives. Replies are built per test, so each case can check both what the client sent and what
 * it made of the answer. On the sending side that means headers, authorization and the number of
 * requests; on the answer side, resolved links, error messages and their prefixes, and the HTTP
 * status carried by an error. Cases cover redirects, non-200 statuses, the body cap with and
 * without gzip, the three kinds of transport failure, cancellation, two threads sharing one client
 * and both ways a catalog announces search.
 */
#include "catalog/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/format.h"
#include "testsupport/http_server.h"

namespace opds::catalog {
namespace {

using opds::testing::HttpReply;
using opds::testing::HttpRequest;
using opds::testing::HttpServer;

std::string feedDoc(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>Catalog</title>" +
         body + "</feed>\n";
}

// The next link and the acquisition link are both relative, so every test can see which URL they
// were resolved against.
const std::string kFeed = feedDoc(
    "<link rel=\"next\" href=\"page2.xml\"/>"
    "<entry><title>Book</title><link rel=\"http://opds-spec.org/acquisition\" "
    "href=\"files/b.epub\" type=\"application/epub+zip\"/></entry>");

// The template begins with '/', so it resolves to the server root whatever path the description
// was fetched from.
const std::string kDescription =
    "<OpenSearchDescription xmlns=\"http://a9.com/-/spec/opensearch/1.1/\">"
    "<Url type=\"application/atom+xml\" template=\"/search?q={searchTerms}\"/>"
    "</OpenSearchDescription>";

Client testClient() {
  http::Options options;
  options.timeout = std::chrono::seconds(20);
  return Client(options);
}

// Only the body and an Atom content type are set; the status and every other field keep
// HttpReply's defaults.
HttpReply ok(std::string body) {
  HttpReply r;
  r.body = std::move(body);
  r.headers = {{"Content-Type", "application/atom+xml"}};
  return r;
}

TEST(Client, FetchSendsTheCatalogHeadersAndResolvesAgainstTheURL) {
  HttpServer server([](const HttpRequest&) { return ok(kFeed); });
  Client client = testClient();
  std::string url = server.URL("/opds/root.xml");
  auto feed = client.Fetch(Context::Background(), url, http::Login{});
  ASSERT_TRUE(feed) << feed.error().message();
  EXPECT_EQ((*feed)->Title, "Catalog");
  // page2.xml replaces the last segment of /opds/root.xml, which gives /opds/page2.xml.
  EXPECT_EQ((*feed)->Next, server.URL("/opds/page2.xml"));
  ASSERT_EQ((*feed)->Entries.size(), 1u);
  EXPECT_EQ((*feed)->Entries[0].Links[0].Href, server.URL("/opds/files/b.epub"));

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const HttpRequest& r = requests[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/opds/root.xml");
  EXPECT_EQ(r.Header("Accept"), "application/atom+xml, application/xml;q=0.9, */*;q=0.5");
  EXPECT_EQ(r.Header("User-Agent"), http::kUserAgent);
  EXPECT_NE(r.Header("Accept-Encoding").find("gzip"), std::string::npos);
  // No login was given, so no Authorization header is sent.
  EXPECT_EQ(r.Header("Authorization"), "");
}

TEST(Client, FetchOpenSearchAsksForADescription) {
  HttpServer server([](const HttpRequest&) { return ok(kDescription); });
  Client client = testClient();
  auto tmpl = client.FetchOpenSearch(Context::Background(), server.URL("/os.xml"), http::Login{});
  ASSERT_TRUE(tmpl) << tmpl.error().message();
  // A relative template is resolved against the description's address.
  EXPECT_EQ(*tmpl, server.URL("/search?q={searchTerms}"));
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Accept"),
            "application/opensearchdescription+xml, application/xml;q=0.9, */*;q=0.5");
  EXPECT_EQ(requests[0].Header("User-Agent"), http::kUserAgent);

  // A feed where a description was expected fails as the parser says.
  HttpServer wrong([](const HttpRequest&) { return ok(kFeed); });
  auto bad = client.FetchOpenSearch(Context::Background(), wrong.URL("/os.xml"), http::Login{});
  ASSERT_FALSE(bad);
  // The parser's error comes back as it is, with its own prefix and no "fetch" wrapping.
  EXPECT_EQ(bad.error().message().rfind("parse opensearch description: ", 0), 0u);
}

TEST(Client, BasicAuthOnlyWithAUser) {
  struct Case {
    std::string user, pass;
    std::string want;
  } cases[] = {
      {"reader", "secret", "Basic cmVhZGVyOnNlY3JldA=="},
      {"reader", "", "Basic cmVhZGVyOg=="},
      {"", "secret", ""},
      {"", "", ""},
  };
  HttpServer server(
      [](const HttpRequest& r) { return ok(r.Path() == "/os" ? kDescription : kFeed); });
  Client client = testClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + ":" + c.pass);
    // The login is scoped to the server root, so it covers both paths below. Only the user decides
    // whether a header is sent: an empty password still sends one, and an empty user sends none
    // whatever the password.
    const http::Login login(server.URL("/"), c.user, c.pass);
    ASSERT_TRUE(client.Fetch(Context::Background(), server.URL("/feed"), login));
    // back() is the request just made, because the loop issues one request at a time.
    EXPECT_EQ(server.Requests().back().Header("Authorization"), c.want);
    ASSERT_TRUE(client.FetchOpenSearch(Context::Background(), server.URL("/os"), login));
    EXPECT_EQ(server.Requests().back().Header("Authorization"), c.want);
  }
}

TEST(Client, RedirectTargetIsTheBase) {
  HttpServer server([](const HttpRequest& r) {
    if (r.Path() == "/start") {
      HttpReply reply;
      reply.status = 302;
      reply.headers = {{"Location", "/moved/deeper/feed.xml"}};
      return reply;
    }
    return ok(kFeed);
  });
  Client client = testClient();
  auto feed = client.Fetch(Context::Background(), server.URL("/start"), http::Login{});
  ASSERT_TRUE(feed) << feed.error().message();
  // Links resolve against the last URL of the redirect chain, beside /moved/deeper/feed.xml and
  // not beside /start.
  EXPECT_EQ((*feed)->Next, server.URL("/moved/deeper/page2.xml"));
  EXPECT_EQ((*feed)->Entries[0].Links[0].Href, server.URL("/moved/deeper/files/b.epub"));
  // The server sees two requests: the one answered with 302 and the followed one.
  EXPECT_EQ(server.Requests().size(), 2u);
}

// Any status but 200 fails, other 2xx and 3xx codes included. The message ends with the code and
// the reply's reason, or the standard phrase when the reason is empty; the 503 case shows a custom
// reason being used.
TEST(Client, OnlyStatus200IsAccepted) {
  struct Case {
    int status;
    std::string reason;
    std::string text;
  } cases[] = {
      {404, "", "404 Not Found"},
      {204, "", "204 No Content"},
      {206, "", "206 Partial Content"},
      {304, "", "304 Not Modified"},
      {500, "", "500 Internal Server Error"},
      {503, "Come Back Later", "503 Come Back Later"},
      {401, "", "401 Unauthorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    HttpServer server([&](const HttpRequest&) {
      // 204 and 304 are sent without a body. 206 comes with a Content-Range, as a partial answer
      // has one, and is still refused.
      HttpReply r = ok(c.status == 204 || c.status == 304 ? "" : kFeed);
      r.status = c.status;
      r.reason = c.reason;
      if (c.status == 206) r.headers.push_back({"Content-Range", "bytes 0-10/100"});
      return r;
    });
    Client client = testClient();
    // The query string stays part of the URL quoted in the message.
    std::string url = server.URL("/feed?x=1");
    auto feed = client.Fetch(Context::Background(), url, http::Login{});
    ASSERT_FALSE(feed);
    EXPECT_EQ(feed.error().message(), Sprintf("fetch %s: %s", url, c.text));
    auto tmpl = client.FetchOpenSearch(Context::Background(), url, http::Login{});
    ASSERT_FALSE(tmpl);
    EXPECT_EQ(tmpl.error().message(), Sprintf("fetch %s: %s", url, c.text));
  }
}

// A well-formed feed of exactly `size` bytes (padded with a comment).
std::string feedOfSize(size_t size) {
  // kFeed is cut before its closing tag and an empty comment is appended. The padding goes in at
  // head.size() + 4, just after "<!--", so the comment grows to hold it and the document stays
  // well formed at exactly `size` bytes. size must be at least the unpadded length.
  std::string head = kFeed.substr(0, kFeed.rfind("</feed>"));
  std::string tail = "<!---->\n</feed>\n";
  std::string doc = head + tail;
  doc.insert(head.size() + 4, size - doc.size(), 'x');
  return doc;
}

TEST(Client, BodyIsCutAtTheLimit) {
  // All of exact is kept; over is 1 MiB beyond the cap.
  const std::string exact = feedOfSize(kMaxBodyBytes);
  const std::string over = feedOfSize(9 << 20);
  ASSERT_EQ(exact.size(), 8u << 20);
  // The cap counts decoded bytes, so the plain and gzip runs must end the same way.
  for (bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip" : "plain");
    HttpServer server([&](const HttpRequest& r) {
      HttpReply reply = ok(r.Path() == "/exact" ? exact : over);
      reply.gzip = gzip;
      return reply;
    });
    Client client = testClient();
    auto feed = client.Fetch(Context::Background(), server.URL("/exact"), http::Login{});
    ASSERT_TRUE(feed) << feed.error().message();
    EXPECT_EQ((*feed)->Entries.size(), 1u);
    // 9 MiB are read as their first 8 MiB: a document that stops inside a
    // comment, so a parse error rather than a read error.
    feed = client.Fetch(Context::Background(), server.URL("/over"), http::Login{});
    ASSERT_FALSE(feed);
    EXPECT_EQ(feed.error().message().rfind("parse opds feed: ", 0), 0u) << feed.error().message();
  }
}

TEST(Client, GzipFeedIsDecoded) {
  HttpServer server([](const HttpRequest&) {
    HttpReply r = ok(kFeed);
    r.gzip = true;
    return r;
  });
  Client client = testClient();
  auto feed = client.Fetch(Context::Background(), server.URL("/z/feed"), http::Login{});
  ASSERT_TRUE(feed) << feed.error().message();
  EXPECT_EQ((*feed)->Next, server.URL("/z/page2.xml"));
}

TEST(Client, TransportFailuresSayWhereTheyHappened) {
  HttpServer server([](const HttpRequest& r) {
    HttpReply reply = ok(kFeed);
    // cut_after breaks the reply off after the response has begun, which must be reported as a
    // read failure.
    if (r.Path() == "/cut") reply.cut_after = 40;
    return reply;
  });
  Client client = testClient();
  std::string cut = server.URL("/cut");
  auto feed = client.Fetch(Context::Background(), cut, http::Login{});
  ASSERT_FALSE(feed);
  EXPECT_EQ(feed.error().message().rfind("read " + cut + ": ", 0), 0u) << feed.error().message();

  std::string gone;
  {
    HttpServer closed([](const HttpRequest&) { return HttpReply{}; });
    gone = closed.URL("/feed");
  }
  feed = client.Fetch(Context::Background(), gone, http::Login{});
  ASSERT_FALSE(feed);
  EXPECT_EQ(feed.error().message().rfind("fetch " + gone + ": ", 0), 0u) << feed.error().message();

  // Empty, relative, non-HTTP and host-less URLs are all refused before any request, each keeping
  // the underlying error as the cause.
  for (std::string bad : {"", "feed.xml", "ftp://127.0.0.1/x", "http:///x"}) {
    SCOPED_TRACE(bad);
    feed = client.Fetch(Context::Background(), bad, http::Login{});
    ASSERT_FALSE(feed);
    EXPECT_EQ(feed.error().message().rfind("build request for " + bad + ": ", 0), 0u)
        << feed.error().message();
    ASSERT_NE(feed.error().cause(), nullptr);
  }
}

// A request the server holds before answering ends with the cancellation
// as a "fetch" failure. (A cancellation in the middle of a body is the HTTP
// client's to report, tested there with a hook on the bytes received; a body
// that breaks off is a "read" failure, above.)
TEST(Client, CancellationEndsAStalledRequest) {
  HttpServer server([](const HttpRequest&) {
    HttpReply reply = ok(kFeed);
    reply.delay = std::chrono::hours(1);  // ends when the server stops
    return reply;
  });
  Client client = testClient();
  // WithCancel gives a child context and its cancel function; the thread takes a copy of the
  // function.
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    server.WaitRequests(1);  // the request is out: the client waits for the answer
    cancel();
  });
  std::string url = server.URL("/silent");
  auto feed = client.Fetch(ctx, url, http::Login{});
  canceller.join();
  ASSERT_FALSE(feed);
  // The cancellation shows as "fetch", since no response arrived, and IsCanceled still recognizes
  // it through the wrapping.
  EXPECT_EQ(feed.error().message(), "fetch " + url + ": context canceled");
  EXPECT_TRUE(IsCanceled(feed.error()));
}

TEST(Client, ServesTwoThreadsAtOnce) {
  HttpServer server([](const HttpRequest& r) {
    // Each reply's next link echoes the request path, so a response handed to the wrong thread
    // shows up as a wrong Next.
    return ok(feedDoc("<link rel=\"next\" href=\"" + r.Path().substr(1) + "-next\"/>"));
  });
  Client client = testClient();
  std::atomic<int> failures{0};
  auto worker = [&](const std::string& name) {
    for (int i = 0; i < 25; ++i) {
      std::string path = "/" + name + std::to_string(i);
      auto feed = client.Fetch(Context::Background(), server.URL(path),
                               http::Login(server.URL("/"), "u", "p"));
      if (!feed || (*feed)->Next != server.URL(path + "-next")) ++failures;
    }
  };
  std::thread a(worker, "a"), b(worker, "b");
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  // Every one of the 25 requests from each of the two threads reached the server.
  EXPECT_EQ(server.Requests().size(), 50u);
}

}  // namespace
}  // namespace opds::catalog

namespace opds::catalog {
namespace {

// A catalog whose feed announces search one way or the other, and whose
// search answers 404 with plain text when nothing matches, as calibre does.
class SearchCatalog {
 public:
  explicit SearchCatalog(std::string root) : root_(std::move(root)) {}
  // Routes requests by path: the root feed given to the constructor, and a description listing an
  // HTML template first and an Atom one second. Besides those, one search path has a hit and
  // everything else gets a 404 with plain text. The Atom template is relative, so against
  // /opds/opensearch.xml it becomes /opds/search/{searchTerms}?p={startPage?}.
  HttpReply Serve(const HttpRequest& r) {
    std::string path = r.Path();
    if (path == "/opds") return ok(root_);
    if (path == "/opds/opensearch.xml") {
      HttpReply d =
          ok("<OpenSearchDescription xmlns=\"http://a9.com/-/spec/opensearch/1.1/\">"
             "<Url type=\"text/html\" template=\"/web?q={searchTerms}\"/>"
             "<Url type=\"application/atom+xml\" template=\"search/{searchTerms}?p={startPage?}\"/>"
             "</OpenSearchDescription>");
      return d;
    }
    if (path == "/opds/search/tides") {
      return ok(
          feedDoc("<entry><title>Tides</title><link rel=\"http://opds-spec.org/acquisition\" "
                  "href=\"/get/1\" type=\"application/epub+zip\"/></entry>"));
    }
    HttpReply none;
    none.status = 404;
    none.body = "No books found";
    none.headers = {{"Content-Type", "text/plain"}};
    return none;
  }

 private:
  std::string root_;
};

TEST(Client, SearchTemplateFromAnAtomLinkOrADescription) {
  struct Case {
    const char* name;
    std::string link;
    size_t want_requests;  // the root, and the description when there is one
  } cases[] = {
      {"atom template link",
       "<link rel=\"search\" type=\"application/atom+xml\" href=\"/opds/search/{searchTerms}\"/>",
       1},
      {"description link",
       "<link rel=\"search\" type=\"application/opensearchdescription+xml\" "
       "href=\"opds/opensearch.xml\"/>",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The description href "opds/opensearch.xml" is relative to /opds, so it resolves to
    // /opds/opensearch.xml.
    SearchCatalog catalog(feedDoc(c.link));
    HttpServer server([&](const HttpRequest& r) { return catalog.Serve(r); });
    Client client = testClient();
    auto ctx = Context::Background();
    auto root = client.Fetch(ctx, server.URL("/opds"), http::Login{});
    ASSERT_TRUE(root) << root.error().message();
    auto tmpl = client.SearchTemplate(ctx, (*root)->SearchHref, (*root)->SearchType, http::Login{});
    ASSERT_TRUE(tmpl) << tmpl.error().message();
    // An Atom template link is used as it stands, so only the root has been fetched; a description
    // link adds one request.
    EXPECT_EQ(server.Requests().size(), c.want_requests);

    // Both kinds of template lead to /opds/search/tides, the only search path with a hit.
    auto found = client.Search(ctx, *tmpl, "tides", http::Login{});
    ASSERT_TRUE(found) << found.error().message();
    ASSERT_EQ((*found)->Entries.size(), 1u);
    EXPECT_EQ((*found)->Entries[0].Title, "Tides");
    // The optional page parameter is sent empty, never as written.
    EXPECT_EQ(server.Requests().back().target.find('{'), std::string::npos);

    // The server answers this query with 404 and plain text, which Search turns into an empty feed
    // rather than a parse error.
    auto none = client.Search(ctx, *tmpl, "no such book", http::Login{});
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_TRUE((*none)->Entries.empty());
  }
}

TEST(Client, RefusalsCarryTheirStatusAndJsonFeedsSayWhatTheyAre) {
  HttpServer server([](const HttpRequest& r) {
    if (r.Path() == "/v2") {
      HttpReply j;
      // The JSON object follows leading spaces and is still recognized as an OPDS 2 document.
      j.body = "  {\"metadata\": {\"title\": \"x\"}, \"publications\": []}";
      j.headers = {{"Content-Type", "application/opds+json"}};
      return j;
    }
    HttpReply gone;
    gone.status = 410;
    return gone;
  });
  Client client = testClient();
  auto gone = client.Fetch(Context::Background(), server.URL("/x"), http::Login{});
  ASSERT_FALSE(gone);
  // The 410 stays on the error and can be read through HTTPStatus.
  EXPECT_EQ(gone.error().HTTPStatus(), 410);
  EXPECT_EQ(gone.error().message(), "fetch " + server.URL("/x") + ": 410 Gone");
  // Search turns only a 404 into no results.
  auto search = client.Search(Context::Background(), server.URL("/s/{searchTerms}"), "a", {});
  ASSERT_FALSE(search);
  EXPECT_EQ(search.error().HTTPStatus(), 410);

  auto json = client.Fetch(Context::Background(), server.URL("/v2"), http::Login{});
  ASSERT_FALSE(json);
  // A parse error carries no HTTP status, so HTTPStatus gives 0.
  EXPECT_EQ(json.error().HTTPStatus(), 0);
  EXPECT_EQ(json.error().message(),
            "parse opds feed: this is an OPDS 2 feed (JSON), which this program does not read; use "
            "the catalog's OPDS 1 (Atom XML) address");
}

}  // namespace
}  // namespace opds::catalog
