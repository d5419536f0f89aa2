/*
 * Exercises the HTTP client against loopback test servers. It covers request headers, status
 * texts, redirects and where a login is sent, gzip, callbacks, cancellation and time-outs, CA
 * certificates, URL checks, learning Digest login, and the refusal gate driven by Retry-After.
 * Most tests give an HttpServer a handler lambda that shapes each reply and run Gets through the
 * Fetch helper. They then compare what the callbacks recorded with what the server logged through
 * Requests() and Connections(). Tests that depend on time inject a ManualClock through Options or
 * GateOptions. Threads cancel contexts mid-request and check that one Client serves several
 * callers at once.
 */
#include "net/http.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/http_server.h"
#include "testsupport/manual_clock.h"
#include "testsupport/tls_proxy.h"

namespace opds::http {
namespace {

using opds::testing::FileRoutes;
using opds::testing::HttpReply;
using opds::testing::HttpRequest;
using opds::testing::HttpServer;
using namespace std::chrono_literals;

// What one Get saw.
struct Got {
  // The Status that Get returned; it is a success only when the exchange completed and neither
  // callback returned an error.
  Status status;
  // Set by Get through its last argument; tests read it to tell whether a response head reached
  // the caller before a failure.
  bool responded = false;
  // Counts response-callback calls. Tests expect 1 to show that redirects, internal challenges and
  // refusals waited out were not passed on.
  int responses = 0;
  Response response;
  std::string body;
  // Number of data-callback calls; body holds their concatenation in arrival order.
  int chunks = 0;
};

// Runs one Get whose callbacks record everything into a local Got: the response callback copies
// the Response and the data callback appends each chunk. The data callback returns true so the
// whole body is read.
Got Fetch(Client& client, const Request& req, const ContextPtr& ctx = Context::Background()) {
  Got got;
  got.status = client.Get(
      ctx, req,
      [&](const Response& r) -> Status {
        ++got.responses;
        got.response = r;
        return Ok();
      },
      [&](std::string_view chunk) -> Result<bool> {
        ++got.chunks;
        got.body.append(chunk);
        return true;
      },
      &got.responded);
  return got;
}

// A Request with only the URL set; every other field keeps its default, so no headers, login or
// compression are asked for.
Request Req(const std::string& url) {
  Request r;
  r.url = url;
  return r;
}

// Options with a 20 s overall limit, shared by most tests so that a hung exchange fails instead of
// blocking the run.
Options Quick() {
  Options o;
  o.timeout = 20s;  // a backstop: no test should come near it
  return o;
}

TEST(HttpClient, SendsHeadersAndReportsTheResponse) {
  HttpServer server([](const HttpRequest&) {
    HttpReply reply;
    // Two fields whose names differ only in case: Header must match names case-insensitively and
    // return the first value, "one".
    reply.headers = {{"Content-Type", "text/plain"}, {"X-Twice", "one"}, {"x-twice", "two"}};
    reply.body = "hello";
    return reply;
  });
  Client client(Quick());
  Request req = Req(server.URL("/path?q=1"));
  // X-Empty has an empty value yet must still be sent as a field; the check below scans the raw
  // list for it.
  req.headers = {{"User-Agent", kUserAgent}, {"Accept", "application/atom+xml"}, {"X-Empty", ""}};
  Got got = Fetch(client, req);
  ASSERT_TRUE(got.status) << got.status.error().message();
  EXPECT_TRUE(got.responded);
  EXPECT_EQ(got.responses, 1);
  EXPECT_EQ(got.body, "hello");
  EXPECT_EQ(got.response.status, 200);
  EXPECT_EQ(got.response.status_text, "200 OK");
  EXPECT_EQ(got.response.url, server.URL("/path?q=1"));
  EXPECT_EQ(got.response.content_length, 5);
  EXPECT_EQ(got.response.Header("content-type"), "text/plain");
  EXPECT_EQ(got.response.Header("X-TWICE"), "one");
  // A missing field reads as "", the same as a present field with an empty value.
  EXPECT_EQ(got.response.Header("Missing"), "");

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/path?q=1");
  EXPECT_EQ(reqs[0].Header("User-Agent"), kUserAgent);
  EXPECT_EQ(reqs[0].Header("Accept"), "application/atom+xml");
  EXPECT_EQ(reqs[0].Header("X-Empty"), "");
  // Header returns "" for a missing field and for an empty one alike, so presence is proven by
  // scanning the recorded field names.
  bool has_empty = false;
  for (const auto& h : reqs[0].headers) has_empty |= h.first == "X-Empty";
  EXPECT_TRUE(has_empty);
  // Without a login no Authorization goes out, and without accept_compressed no Accept-Encoding is
  // added.
  EXPECT_EQ(reqs[0].Header("Authorization"), "");
  EXPECT_EQ(reqs[0].Header("Accept-Encoding"), "");
}

// A request carries the headers asked for and those of the exchange
// itself (Host), nothing of curl's own choosing.
TEST(HttpClient, SendsOnlyTheHeadersAskedFor) {
  HttpServer server([](const HttpRequest&) { return HttpReply{}; });
  Client client(Quick());
  Request req = Req(server.URL("/book.epub"));
  req.headers = {{"User-Agent", kUserAgent}, {"Range", "bytes=5-"}};
  ASSERT_TRUE(Fetch(client, req).status);
  std::vector<std::string> names;
  auto reqs = server.Requests();
  for (const auto& h : reqs.at(0).headers) names.push_back(h.first);
  // The order is fixed: Host first, then the request's own fields in the order they were given.
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "User-Agent", "Range"}));
}

TEST(HttpClient, OversizedResponseHeadersAreNamedAsSuch) {
  HttpServer server([](const HttpRequest&) {
    HttpReply reply;
    // A single 200 KiB field, large enough to exceed the client's response-header limit; the error
    // must name that cause in plain words.
    reply.headers = {{"X-Padding", std::string(200 * 1024, 'x')}};
    return reply;
  });
  Client client(Quick());
  Got got = Fetch(client, Req(server.URL("/")));
  ASSERT_FALSE(got.status);
  EXPECT_EQ(got.status.error().message(), "the server's response headers were too large");
}

TEST(HttpClient, RefusesHeaderFieldsThatBreakTheRequest) {
  HttpServer server([](const HttpRequest&) { return HttpReply{}; });
  Client client(Quick());
  Request req = Req(server.URL("/"));
  // A CR LF inside a value would start a new header line. The client must reject the request
  // before sending it, hence the empty request log below.
  req.headers = {{"X-Evil", "a\r\nInjected: yes"}};
  Got got = Fetch(client, req);
  ASSERT_FALSE(got.status);
  EXPECT_EQ(got.status.error().message(), "invalid header field \"X-Evil\"");
  EXPECT_TRUE(server.Requests().empty());
}

TEST(HttpClient, StatusTexts) {
  HttpServer server([](const HttpRequest& r) {
    HttpReply reply;
    reply.body = "page";
    if (r.target == "/404") reply.status = 404;
    if (r.target == "/404bare") {
      reply.status = 404;
      // kNoReason makes the server send the status line with no reason phrase, which tests how the
      // client fills in the text.
      reply.reason = HttpReply::kNoReason;
    }
    if (r.target == "/503own") {
      reply.status = 503;
      reply.reason = "Go Away Now";
    }
    if (r.target == "/599bare") {
      reply.status = 599;
      reply.reason = HttpReply::kNoReason;
    }
    if (r.target == "/416") reply.status = 416;
    if (r.target == "/nolength") reply.no_length = true;
    return reply;
  });
  struct Case {
    std::string path;
    int status;
    std::string text;
    int64_t length;
  };
  // A bare 404 still gets its standard text. A server's own reason is kept as sent. An unknown
  // code without a reason becomes just the number. A reply without a length gives content_length
  // -1.
  const Case cases[] = {
      {"/404", 404, "404 Not Found", 4},
      {"/404bare", 404, "404 Not Found", 4},
      {"/503own", 503, "503 Go Away Now", 4},
      {"/599bare", 599, "599", 4},
      {"/416", 416, "416 Requested Range Not Satisfiable", 4},
      {"/nolength", 200, "200 OK", -1},
  };
  Client client(Quick());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Got got = Fetch(client, Req(server.URL(c.path)));
    ASSERT_TRUE(got.status) << got.status.error().message();
    EXPECT_EQ(got.response.status, c.status);
    EXPECT_EQ(got.response.status_text, c.text);
    EXPECT_EQ(got.response.content_length, c.length);
    EXPECT_EQ(got.body, "page");
  }
}

// Two servers on two ports of 127.0.0.1: two origins.
class AuthRedirect : public ::testing::Test {
 protected:
  // other_ is declared, and so constructed, before home_, whose handler calls other_.URL. /away
  // redirects to the other origin; /hop redirects to a relative path on the same server.
  AuthRedirect()
      : other_([](const HttpRequest&) {
          HttpReply reply;
          reply.body = "other";
          return reply;
        }),
        home_([this](const HttpRequest& r) {
          HttpReply reply;
          if (r.Path() == "/away") {
            reply.status = 302;
            reply.headers = {{"Location", other_.URL("/landing")}};
            reply.body = "moved";
          } else if (r.Path() == "/hop") {
            reply.status = 301;
            reply.headers = {{"Location", "/final?x=1"}};
          } else {
            reply.body = "home";
          }
          return reply;
        }) {}

  HttpServer other_;
  HttpServer home_;
};

TEST_F(AuthRedirect, SendsTheLoginOnlyToItsOriginAndNeverAfterARedirectElsewhere) {
  Client client(Quick());
  Request req = Req(home_.URL("/hop"));
  // The first argument ties the login to that URL's origin. An empty password still counts, so the
  // header carries the user and a colon.
  req.login = Login(req.url, "reader", "");
  Got got = Fetch(client, req);
  ASSERT_TRUE(got.status) << got.status.error().message();
  EXPECT_EQ(got.body, "home");
  // The relative Location "/final?x=1" is resolved against the current URL and kept as the
  // response URL.
  EXPECT_EQ(got.response.url, home_.URL("/final?x=1"));
  auto reqs = home_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // "reader:" in base64.
  EXPECT_EQ(reqs[0].Header("Authorization"), "Basic cmVhZGVyOg==");
  // The redirect stays on the same origin, so the second request carries the same login again.
  EXPECT_EQ(reqs[1].Header("Authorization"), "Basic cmVhZGVyOg==");

  req = Req(home_.URL("/away"));
  req.login = Login(req.url, "u", "p");
  got = Fetch(client, req);
  ASSERT_TRUE(got.status) << got.status.error().message();
  EXPECT_EQ(got.response.status_text, "200 OK");
  EXPECT_EQ(got.response.url, other_.URL("/landing"));
  // Only the final 200 reaches the response callback; the 302 and its body are consumed
  // internally.
  EXPECT_EQ(got.responses, 1);
  EXPECT_EQ(got.body, "other");  // not the redirect's own body
  reqs = home_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].Header("Authorization"), "Basic dTpw");
  auto others = other_.Requests();
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(others[0].target, "/landing");
  // The redirect crossed to another port, hence another origin, so Authorization was dropped
  // there.
  EXPECT_EQ(others[0].Header("Authorization"), "");

  // A login without a user is none, whatever its password; a login that
  // belongs to another origin is not sent.
  req = Req(home_.URL("/plain"));
  // An empty user name means no login at all, whatever the password.
  req.login = Login(req.url, "", "p");
  ASSERT_TRUE(Fetch(client, req).status);
  EXPECT_EQ(home_.Requests().back().Header("Authorization"), "");
  // The login belongs to other_'s origin and the request goes to home_, so nothing is sent.
  req.login = Login(other_.URL("/"), "u", "p");
  ASSERT_TRUE(Fetch(client, req).status);
  EXPECT_EQ(home_.Requests().back().Header("Authorization"), "");
}

// The same catalog at http://catalog.test (port 80) and, through TLS, at
// https://catalog.test (port 443), both on loopback ports: a login survives
// an upgrade to https on the same host and never a downgrade.
TEST(HttpClient, LoginSurvivesTheUpgradeToHttpsOnly) {
  HttpServer server([](const HttpRequest& r) {
    HttpReply reply;
    if (r.Path() == "/up") {
      reply.status = 301;
      reply.headers = {{"Location", "https://catalog.test/opds"}};
    } else if (r.Path() == "/down") {
      reply.status = 302;
      reply.headers = {{"Location", "http://catalog.test/plain"}};
    } else if (r.Path() == "/port") {
      reply.status = 302;
      reply.headers = {{"Location", "https://catalog.test:8443/other"}};
    } else {
      reply.body = "page";
    }
    return reply;
  });
  // The proxy ends TLS and forwards to the plain server, so the http and https names reach the
  // same handler. ca_pem makes the client trust the test certificate.
  opds::testing::TlsProxy tls(server.port());
  Options options = Quick();
  options.ca_pem = opds::testing::kTestCertPem;
  std::string loop = "127.0.0.1:";
  // Each connect_to entry maps host:port to a loopback address:port, so catalog.test needs no DNS.
  // Port 8443 also leads to the proxy, giving the same host a third origin that differs only by
  // port.
  options.connect_to = {"catalog.test:80:" + loop + std::to_string(server.port()),
                        "catalog.test:443:" + loop + std::to_string(tls.port()),
                        "catalog.test:8443:" + loop + std::to_string(tls.port())};
  Client client(options);
  struct Case {
    std::string home, url, final_url;
    std::vector<std::string> want_auth;  // per request, in order
  };
  const std::string basic = "Basic cmVhZGVyOnNlY3JldA==";
  const std::string plain = "http://catalog.test/opds";
  // Case by case: an http to https upgrade keeps the login; https to http drops it. A login homed
  // on plain http is still sent to https on the same host, then dropped on the way back. A move to
  // another port drops it.
  const Case cases[] = {
      {plain, "http://catalog.test/up", "https://catalog.test/opds", {basic, basic}},
      {"https://catalog.test/",
       "https://catalog.test/down",
       "http://catalog.test/plain",
       {basic, ""}},
      // Once on https, the way back to plain http goes without, even for
      // a login that belongs there.
      {plain, "https://catalog.test/down", "http://catalog.test/plain", {basic, ""}},
      {plain, "http://catalog.test/port", "https://catalog.test:8443/other", {basic, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home + " " + c.url);
    // The request count before this case, so only this case's requests are compared against
    // want_auth.
    size_t before = server.Requests().size();
    Request req = Req(c.url);
    req.login = Login(c.home, "reader", "secret");
    Got got = Fetch(client, req);
    ASSERT_TRUE(got.status) << got.status.error().message();
    EXPECT_EQ(got.body, "page");
    EXPECT_EQ(got.response.url, c.final_url);
    auto reqs = server.Requests();
    // One request per want_auth entry: the redirect and its target.
    ASSERT_EQ(reqs.size(), before + c.want_auth.size());
    for (size_t i = 0; i < c.want_auth.size(); ++i) {
      EXPECT_EQ(reqs[before + i].Header("Authorization"), c.want_auth[i]) << i;
    }
  }
}

TEST(HttpClient, FollowsAtMostTenRedirects) {
  HttpServer server([](const HttpRequest& r) {
    HttpReply reply;
    // The path is a number n: the server redirects to n-1 until it reaches 0, so /n costs exactly
    // n redirects.
    int n = std::stoi(r.Path().substr(1));
    if (n > 0) {
      reply.status = 302;
      reply.headers = {{"Location", "/" + std::to_string(n - 1)}};
    } else {
      reply.body = "end";
    }
    return reply;
  });
  Client client(Quick());
  // /10 takes exactly ten redirects, the most allowed, and still succeeds.
  Got got = Fetch(client, Req(server.URL("/10")));
  ASSERT_TRUE(got.status) << got.status.error().message();
  EXPECT_EQ(got.body, "end");
  EXPECT_EQ(got.response.url, server.URL("/0"));

  // /11 needs eleven and fails with curl's message. responded stays false because no final head
  // was reported, though redirect heads arrived.
  got = Fetch(client, Req(server.URL("/11")));
  ASSERT_FALSE(got.status);
  EXPECT_FALSE(got.responded);
  EXPECT_EQ(got.status.error().message().rfind("Number of redirects hit maximum amount", 0), 0u)
      << got.status.error().message();
}

TEST(HttpClient, AcceptCompressedDecodesGzip) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + "\n";
  HttpServer server([&](const HttpRequest& r) {
    HttpReply reply;
    reply.body = text;
    // The server compresses when the request's Accept-Encoding mentions gzip, and always on
    // /forced, so the second fetch gets gzip it never asked for.
    reply.gzip =
        r.Header("Accept-Encoding").find("gzip") != std::string::npos || r.Path() == "/forced";
    return reply;
  });
  Client client(Quick());
  Request req = Req(server.URL("/"));
  req.accept_compressed = true;
  Got got = Fetch(client, req);
  ASSERT_TRUE(got.status) << got.status.error().message();
  EXPECT_EQ(got.body, text);
  // Content-Encoding stays visible in the headers even though the callbacks received the decoded
  // text.
  EXPECT_EQ(got.response.Header("Content-Encoding"), "gzip");
  // The announced length is that of the encoded bytes, which the callbacks
  // never see.
  EXPECT_EQ(got.response.content_length, -1);

  // Not asked for: a compressed body arrives as it was sent.
  got = Fetch(client, Req(server.URL("/forced")));
  ASSERT_TRUE(got.status) << got.status.error().message();
  EXPECT_EQ(got.body, opds::testing::Gzip(text));
  // Without accept_compressed, the announced length matches the compressed bytes exactly as
  // delivered.
  EXPECT_EQ(got.response.content_length, static_cast<int64_t>(got.body.size()));
}

TEST(HttpClient, OnDataCanStopQuietly) {
  HttpServer server([](const HttpRequest&) {
    HttpReply reply;
    // 1 MiB, so the body surely spans more than one chunk and the single call below shows that
    // reading stopped.
    reply.body = std::string(1 << 20, 'x');
    return reply;
  });
  Client client(Quick());
  int chunks = 0;
  bool responded = false;
  // A null response callback is accepted, so only data is observed here.
  Status s = client.Get(
      Context::Background(), Req(server.URL("/")), nullptr,
      [&](std::string_view) -> Result<bool> {
        ++chunks;
        // Returning false ends the transfer early, and Get still reports success rather than an
        // error.
        return false;
      },
      &responded);
  EXPECT_TRUE(s) << s.error().message();
  EXPECT_TRUE(responded);
  EXPECT_EQ(chunks, 1);
}

TEST(HttpClient, CallbackErrorsComeBackUnchanged) {
  HttpServer server([](const HttpRequest&) {
    HttpReply reply;
    reply.body = "body";
    return reply;
  });
  Client client(Quick());
  bool responded = false;
  int data_calls = 0;
  Status s = client.Get(
      Context::Background(), Req(server.URL("/")),
      [](const Response&) -> Status {
        // Failing in the response callback must end the exchange before any body data is delivered
        // and must return this exact error.
        return Unexpected(Error("no thanks", ErrorKind::kPermission));
      },
      [&](std::string_view) -> Result<bool> {
        ++data_calls;
        return true;
      },
      &responded);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "no thanks");
  EXPECT_EQ(s.error().kind(), ErrorKind::kPermission);
  EXPECT_TRUE(responded);
  EXPECT_EQ(data_calls, 0);

  s = client.Get(
      Context::Background(), Req(server.URL("/")), nullptr,
      [](std::string_view) -> Result<bool> {
        // The third argument is an errno value, read back through Errno() to show it survived
        // unchanged.
        return Unexpected(Error("disk full", ErrorKind::kGeneric, 28));
      },
      &responded);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "disk full");
  EXPECT_EQ(s.error().Errno(), 28);
  EXPECT_TRUE(responded);
}

TEST(HttpClient, RespondedTellsWhetherTheHeadArrived) {
  // A port that refuses connections: the failure happens before any head, so responded stays false
  // and it is not a cancellation.
  opds::testing::RefusingPort refusing;
  Client client(Quick());
  Got got = Fetch(client, Req(refusing.URL("/")));
  ASSERT_FALSE(got.status);
  EXPECT_FALSE(got.responded);
  EXPECT_FALSE(IsCanceled(got.status.error()));
  EXPECT_EQ(got.status.error().message().rfind("Couldn't connect to server", 0), 0u)
      << got.status.error().message();

  HttpServer cut([](const HttpRequest&) {
    HttpReply reply;
    reply.body = "0123456789";
    // The server closes after 4 of the 10 announced bytes. The head arrived, so responded is true
    // and content_length still reports 10.
    reply.cut_after = 4;
    return reply;
  });
  got = Fetch(client, Req(cut.URL("/")));
  ASSERT_FALSE(got.status);
  EXPECT_TRUE(got.responded);
  EXPECT_EQ(got.body, "0123");
  EXPECT_EQ(got.response.content_length, 10);
  EXPECT_FALSE(IsCanceled(got.status.error()));
}

TEST(HttpClient, CancelEndsAStalledRequest) {
  HttpServer server([](const HttpRequest& r) {
    HttpReply reply;
    reply.body = "never all of it";
    if (r.Path() == "/body") {
      // /body stalls after five bytes. /head waits an hour before sending its head, so only
      // cancellation can end either request in time.
      reply.cut_after = 5;
    } else {
      reply.delay = 1h;  // stalls before the head
    }
    reply.stall = true;
    return reply;
  });
  Client client(Options{});  // the default 30 s would fail the test if reached
  for (std::string path : {"/body", "/head"}) {
    SCOPED_TRACE(path);
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::promise<void> got_bytes;
    // Path and cancel are copied in; the init-capture copies the structured binding cancel into
    // the lambda.
    std::thread canceller([&, path, cancel = cancel] {
      if (path == "/body") {
        got_bytes.get_future().wait();
      } else {
        // The count includes the request from the /body round, so two means the /head request has
        // reached the server.
        server.WaitRequests(2);
      }
      cancel();
    });
    std::string body;
    bool responded = false;
    Status s = client.Get(
        ctx, Req(server.URL(path)), nullptr,
        [&](std::string_view chunk) -> Result<bool> {
          body.append(chunk);
          // body only grows, so it equals 5 at most once; a second set_value on the promise would
          // throw.
          if (body.size() == 5) got_bytes.set_value();
          return true;
        },
        &responded);
    // Joined before the checks so the thread never outlives got_bytes or the loop's other locals.
    canceller.join();
    ASSERT_FALSE(s);
    EXPECT_TRUE(IsCanceled(s.error()));
    EXPECT_TRUE(s.error().Is(ErrorKind::kCanceled));
    EXPECT_EQ(s.error().message(), "context canceled");
    // A head arrived only on /body, and only its first five bytes, "never", were delivered before
    // the cancellation.
    EXPECT_EQ(responded, path == "/body");
    EXPECT_EQ(body, path == "/body" ? "never" : "");
  }
}

TEST(HttpClient, AlreadyCanceledContextSendsNothing) {
  HttpServer server([](const HttpRequest&) { return HttpReply{}; });
  Client client(Quick());
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The context is canceled before Get is called.
  cancel();
  Got got = Fetch(client, Req(server.URL("/")), ctx);
  ASSERT_FALSE(got.status);
  EXPECT_EQ(got.status.error().message(), "context canceled");
  // Zero connections: an already-canceled context stops Get before it opens anything.
  EXPECT_EQ(server.Connections(), 0);
}

// Only the context chain counts as a cancellation: a caller drops results
// by IsCanceled, and must never drop a slow server's failure that way.
TEST(HttpClient, TimeOutsAreNotCancellations) {
  HttpServer server([](const HttpRequest&) {
    HttpReply reply;
    reply.body = "slow";
    reply.stall = true;
    return reply;
  });
  opds::testing::RefusingPort refusing;
  Options quick;
  // The client-wide limit; own_limit below sets the same 200 ms on the request itself, used with
  // the patient client.
  quick.timeout = 200ms;
  Client impatient(quick);
  Client patient(Quick());
  Request own_limit = Req(server.URL("/"));
  own_limit.timeout = 200ms;

  struct Case {
    std::string name;
    Client* client;
    Request request;
    // Cancels when the head arrives; else the context has this deadline.
    bool cancel_on_head;
    std::chrono::milliseconds deadline;
    std::string message_start;
    bool canceled, timeout;
  } cases[] = {
      {"context cancelled", &patient, Req(server.URL("/")), true, 0ms, "context canceled", true,
       false},
      {"context deadline", &patient, Req(server.URL("/")), false, 100ms,
       "context deadline exceeded", true, false},
      {"client time-out", &impatient, Req(server.URL("/")), false, 0ms,
       "Timeout was reached (Operation timed out after ", false, true},
      {"request's own time-out", &patient, own_limit, false, 0ms,
       "Timeout was reached (Operation timed out after ", false, true},
      {"connection refused", &patient, Req(refusing.URL("/")), false, 0ms,
       "Couldn't connect to server", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A positive deadline gives a context with a time limit; otherwise a plain cancelable one.
    // Both forms return a context and its cancel function.
    auto [ctx, cancel] = c.deadline.count() > 0 ? WithTimeout(Context::Background(), c.deadline)
                                                : WithCancel(Context::Background());
    Status s = c.client->Get(
        ctx, c.request,
        [&c, cancel = cancel](const Response&) -> Status {
          if (c.cancel_on_head) cancel();
          return Ok();
        },
        nullptr);
    // Releases the context in every case, including ones whose deadline already expired.
    cancel();
    ASSERT_FALSE(s);
    // rfind(prefix, 0) == 0 tests that the message starts with the prefix, since curl appends
    // elapsed times and byte counts.
    EXPECT_EQ(s.error().message().rfind(c.message_start, 0), 0u) << s.error().message();
    EXPECT_EQ(IsCanceled(s.error()), c.canceled);
    EXPECT_EQ(IsTimeout(s.error()), c.timeout);
  }
}

// One overall limit spans the redirects, timed on the client's clock: a hop
// that begins once the limit has passed has no time left of its own.
TEST(HttpClient, TheLimitSpansRedirectsOnTheClientsClock) {
  auto clk = std::make_shared<opds::testing::ManualClock>();
  // The first request takes all but a second of the limit on the clock:
  // the second, still sent, has that second (time enough to reach the
  // server however busy the machine) before it times out.
  HttpServer server([clk](const HttpRequest& r) {
    HttpReply reply;
    if (r.Path() == "/first") {
      clk->Advance(29s);
      reply.status = 302;
      reply.headers = {{"Location", "/second"}};
    } else {
      reply.body = "late";
      reply.delay = 1h;  // ends when the server stops
    }
    return reply;
  });
  Options options;
  options.timeout = 30s;
  // The client measures its 30 s limit on the manual clock. The server's 29 s advance during
  // /first leaves 1 s for the /second hop.
  options.clk = clk;
  Client client(options);
  Got got = Fetch(client, Req(server.URL("/first")));
  ASSERT_FALSE(got.status);
  EXPECT_TRUE(IsTimeout(got.status.error())) << got.status.error().message();
  // Both requests reached the server: the second hop was still sent and then timed out within its
  // remaining second.
  EXPECT_EQ(server.Requests().size(), 2u);
}

TEST(HttpClient, ServesTwoThreadsAtOnce) {
  HttpServer server([](const HttpRequest& r) {
    HttpReply reply;
    reply.body = "body of " + r.Path();
    // Only /slow stalls, held at the server until ReleaseStalls.
    reply.stall = r.Path() == "/slow";
    return reply;
  });
  Client client(Quick());
  Got slow;
  std::thread t([&] { slow = Fetch(client, Req(server.URL("/slow"))); });
  // Waits until the slow request is being held, so the fast one is surely sent while it is still
  // busy.
  server.WaitStalled(1);
  // The slow request is still in progress on the other thread.
  Got fast = Fetch(client, Req(server.URL("/fast")));
  server.ReleaseStalls();
  t.join();
  ASSERT_TRUE(fast.status) << fast.status.error().message();
  ASSERT_TRUE(slow.status) << slow.status.error().message();
  EXPECT_EQ(fast.body, "body of /fast");
  EXPECT_EQ(slow.body, "body of /slow");
  // The first connection is busy with the stalled request, so the fast one needs its own: exactly
  // two.
  EXPECT_EQ(server.Connections(), 2);
}

TEST(HttpClient, ManyThreadsShareOneClient) {
  FileRoutes files;
  files.Set("/a", {"alpha", "text/plain", "", ""});
  HttpServer server(files.Handler());
  Client client(Quick());
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 5; ++j) {
        Got got = Fetch(client, Req(server.URL("/a")));
        if (got.status && got.body == "alpha") ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  // 4 threads times 5 fetches: every one of the 20 must succeed with the right body.
  EXPECT_EQ(ok.load(), 20);
  // Connections may be reused but need not be; at most one per fetch.
  EXPECT_LE(server.Connections(), 4 * 5);
}

TEST(HttpClient, ReusesTheConnectionBetweenRequests) {
  FileRoutes files;
  files.Set("/a", {"alpha", "text/plain", "\"1\"", ""});
  HttpServer server(files.Handler());
  Client client(Quick());
  for (int i = 0; i < 5; ++i) {
    Got got = Fetch(client, Req(server.URL("/a")));
    ASSERT_TRUE(got.status) << got.status.error().message();
    EXPECT_EQ(got.body, "alpha");
  }
  // A non-200 answer with a body does not spoil the connection either.
  EXPECT_EQ(Fetch(client, Req(server.URL("/missing"))).response.status, 404);
  EXPECT_EQ(Fetch(client, Req(server.URL("/a"))).body, "alpha");
  // All seven fetches, including the 404, went over a single connection.
  EXPECT_EQ(server.Connections(), 1);
}

TEST(HttpClient, UsesTheGivenCAFile) {
  // A plain server behind an https URL: the CA file is loaded before the
  // handshake, so a missing one shows that the option reached curl.
  HttpServer server([](const HttpRequest&) { return HttpReply{}; });
  Options options = Quick();
  options.ca_file = "/nonexistent/ca.pem";
  Client client(options);
  std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
  Got got = Fetch(client, Req(url));
  ASSERT_FALSE(got.status);
  EXPECT_FALSE(got.responded);
  EXPECT_EQ(got.status.error().message().rfind("Problem with the SSL CA cert", 0), 0u)
      << got.status.error().message();
}

TEST(HttpClient, UsesTheGivenCertificatesInMemory) {
  // As above: certificates that do not parse fail before the handshake.
  HttpServer server([](const HttpRequest&) { return HttpReply{}; });
  Options options = Quick();
  // Armored PEM whose contents do not parse, so loading fails before any TLS exchange.
  options.ca_pem = "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n";
  Client client(options);
  std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
  Got got = Fetch(client, Req(url));
  ASSERT_FALSE(got.status);
  EXPECT_FALSE(got.responded);
  EXPECT_EQ(got.status.error().message().rfind("Problem with the SSL CA cert", 0), 0u)
      << got.status.error().message();
}

TEST(HttpClient, LazyCertificatesAreReadAtTheFirstHttpsRequestOnly) {
  HttpServer server([](const HttpRequest& r) {
    HttpReply reply;
    if (r.Path() == "/up") {
      reply.status = 302;
      reply.headers = {{"Location", "https://catalog.test/secure"}};
    } else {
      reply.body = "page";
    }
    return reply;
  });
  opds::testing::TlsProxy tls(server.port());
  std::atomic<int> loads = 0;
  Options options = Quick();
  // The LazyPem calls this function to produce the PEM; loads counts how often that happens, and
  // is atomic because a client may call it from another thread.
  options.ca_lazy = std::make_shared<LazyPem>([&loads] {
    ++loads;
    return std::string(opds::testing::kTestCertPem);
  });
  std::string loop = "127.0.0.1:";
  options.connect_to = {"catalog.test:80:" + loop + std::to_string(server.port()),
                        "catalog.test:443:" + loop + std::to_string(tls.port())};
  // Two clients of one run share the certificates, as the catalog and the
  // download client do.
  Client plain_first(options), other(options);

  EXPECT_EQ(Fetch(plain_first, Req("http://catalog.test/a")).body, "page");
  // A plain http request must not trigger the load.
  EXPECT_EQ(loads, 0) << "a plain request read the certificates";

  Got up = Fetch(plain_first, Req("http://catalog.test/up"));  // a redirect to https
  ASSERT_TRUE(up.status) << up.status.error().message();
  EXPECT_EQ(up.body, "page");
  EXPECT_EQ(up.response.url, "https://catalog.test/secure");
  // The redirect to https triggers the first and only load.
  EXPECT_EQ(loads, 1);

  EXPECT_EQ(Fetch(other, Req("https://catalog.test/b")).body, "page");
  EXPECT_EQ(Fetch(plain_first, Req("https://catalog.test/c")).body, "page");
  // Neither the second client nor a later https request on the first reads the certificates again.
  EXPECT_EQ(loads, 1) << "the certificates were read again";
}

TEST(HttpURL, CheckURL) {
  struct Case {
    std::string url;
    std::string want;  // empty: accepted
  };
  // Spaces and non-ASCII in the path, an upper-case scheme and an IPv6 literal are accepted.
  // Relative URLs, other schemes, a missing host, a bad host name and an out-of-range port are
  // rejected, each message quoting the URL.
  const Case cases[] = {
      {"http://example.org/feed", ""},
      {"HTTPS://Example.org:8443/a?b=c#d", ""},
      {"http://example.org/with space/é", ""},
      {"http://[::1]:8080/", ""},
      {"", "not an absolute URL: \"\""},
      {"/feed.xml", "not an absolute URL: \"/feed.xml\""},
      {"feed.xml", "not an absolute URL: \"feed.xml\""},
      {"ftp://example.org/book.epub", "unsupported protocol scheme \"ftp\""},
      {"mailto:someone@example.org", "unsupported protocol scheme \"mailto\""},
      {"http://", "no host in URL \"http://\""},
      {"http:///path", "no host in URL \"http:///path\""},
      {"http:example.org", "no host in URL \"http:example.org\""},
      {"http://exa mple.org/", "invalid URL \"http://exa mple.org/\": bad hostname"},
      {"http://example.org:99999/",
       "invalid URL \"http://example.org:99999/\": port number was not a decimal number between "
       "0 and 65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Status s = CheckURL(c.url);
    // Success maps to "", so each case compares a single string.
    EXPECT_EQ(s ? "" : s.error().message(), c.want);
  }
}

TEST(HttpURL, Origin) {
  struct Case {
    std::string url, want;
  };
  // Origin lowercases scheme and host, drops user info and path, and always writes the port,
  // adding 80 or 443 by default. It gives "" for anything that is not an absolute http or https
  // URL.
  const Case cases[] = {
      {"http://Example.ORG/feed", "http://example.org:80"},
      {"https://example.org/feed", "https://example.org:443"},
      {"HTTPS://example.org:8443/x", "https://example.org:8443"},
      {"http://user:pw@example.org:80/", "http://example.org:80"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"/relative", ""},
      {"ftp://example.org/", ""},
      {"not a url", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(Origin(c.url), c.want);
  }
}

TEST(HttpClient, EscapesBlanksInTheURL) {
  HttpServer server([](const HttpRequest&) { return HttpReply{}; });
  Client client(Quick());
  Got got = Fetch(client, Req(server.URL("/my book é.epub")));
  ASSERT_TRUE(got.status) << got.status.error().message();
  // Spaces become %20 and é is sent as its two UTF-8 bytes, %C3%A9.
  EXPECT_EQ(server.Requests().at(0).target, "/my%20book%20%C3%A9.epub");
}

}  // namespace
}  // namespace opds::http

namespace opds::http {
namespace {

std::string Md5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // EVP_Digest writes the digest into a buffer sized for any algorithm and sets n to its length,
  // 16 for MD5.
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_md5(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // Each byte becomes two lowercase hex digits, high nibble first: byte 0xa5 gives "a5".
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// The value of one parameter of a Digest Authorization field.
std::string DigestParam(const std::string& field, const std::string& name) {
  // A leading space or comma is required so that a name matches only whole parameter names:
  // searching " nonce=" never finds the tail of "cnonce=".
  size_t at = field.find(" " + name + "=");
  if (at == std::string::npos) at = field.find("," + name + "=");
  if (at == std::string::npos) return "";
  // Skips the one-character separator, the name and the '=' to land on the first character of the
  // value.
  size_t start = at + name.size() + 2;
  // A quoted value runs to the next quote. An unquoted one runs to the next comma, or to the end
  // when none follows, since substr clamps an npos length.
  if (field[start] == '"') return field.substr(start + 1, field.find('"', start + 1) - start - 1);
  return field.substr(start, field.find(',', start) - start);
}

// A server that takes a login the way calibre's content server does: in
// Digest mode a Basic header gets 400 without a challenge; in Basic mode a
// wrong login gets 401 with a Basic challenge.
HttpReply LoginGate(const HttpRequest& r, bool digest_mode) {
  // Fixed credentials, realm and nonce; the nonce never changes here, unlike in DigestServer
  // below.
  const std::string user = "reader", pass = "s3cret", realm = "calibre", nonce = "abc123";
  std::string auth = r.Header("Authorization");
  HttpReply refuse;
  refuse.status = 401;
  // The refusal carries the challenge of the mode in use, Digest with qop auth or Basic.
  refuse.headers = {{"WWW-Authenticate", digest_mode
                                             ? "Digest realm=\"calibre\", nonce=\"abc123\", "
                                               "algorithm=\"MD5\", qop=\"auth\""
                                             : "Basic realm=\"calibre\""}};
  // In Digest mode a Basic header gets a bare 400 with no challenge, the reply that forces the
  // client to learn Digest on its own.
  if (auth.rfind("Basic ", 0) == 0) {
    if (digest_mode) {
      HttpReply bad;
      bad.status = 400;
      bad.body = "Unsupported authentication method";
      return bad;
    }
    // "reader:s3cret"
    if (auth != "Basic cmVhZGVyOnMzY3JldA==") return refuse;
  } else if (auth.rfind("Digest ", 0) == 0 && digest_mode) {
    // HA1 is MD5 of user:realm:password and HA2 is MD5 of GET:uri. The expected response is MD5 of
    // HA1:nonce:nc:cnonce:qop:HA2, with nc, cnonce and qop taken from the client's own header.
    std::string ha1 = Md5Hex(user + ":" + realm + ":" + pass);
    std::string ha2 = Md5Hex("GET:" + DigestParam(auth, "uri"));
    std::string want =
        Md5Hex(ha1 + ":" + nonce + ":" + DigestParam(auth, "nc") + ":" +
               DigestParam(auth, "cnonce") + ":" + DigestParam(auth, "qop") + ":" + ha2);
    if (DigestParam(auth, "username") != user || DigestParam(auth, "response") != want)
      return refuse;
  } else {
    // No header, or Digest sent to the Basic-mode server, gets the 401 challenge.
    return refuse;
  }
  HttpReply ok;
  ok.body = "welcome " + r.Path();
  return ok;
}

TEST(HttpClient, DigestAfterARefusedBasicLoginRememberedForTheOrigin) {
  // Digest mode, so the first Basic attempt gets the bare 400 and the client must switch to Digest
  // by itself.
  HttpServer server([](const HttpRequest& r) { return LoginGate(r, true); });
  Request req = Req(server.URL("/opds"));
  req.login = Login(req.url, "reader", "s3cret");
  Client catalog(Quick());
  Got got = Fetch(catalog, req);
  ASSERT_TRUE(got.status) << got.status.error().message();
  EXPECT_EQ(got.response.status, 200);
  EXPECT_EQ(got.responses, 1);  // neither the 400 nor curl's challenge reached the caller
  EXPECT_EQ(got.body, "welcome /opds");
  auto first = server.Requests();
  ASSERT_GE(first.size(), 2u);
  // The client first tries Basic, and the final successful request used Digest.
  EXPECT_EQ(first[0].Header("Authorization").rfind("Basic ", 0), 0u);
  EXPECT_EQ(first.back().Header("Authorization").rfind("Digest ", 0), 0u);

  // Another client of the process (the downloads) goes to Digest at once.
  Client downloads(Quick());
  // A second Client on the same origin; what was learned about Digest is shared beyond the client
  // that learned it.
  req.url = server.URL("/get/epub/1");
  got = Fetch(downloads, req);
  ASSERT_TRUE(got.status) << got.status.error().message();
  EXPECT_EQ(got.body, "welcome /get/epub/1");
  auto all = server.Requests();
  for (size_t i = first.size(); i < all.size(); ++i) {
    // None of the second client's requests tried Basic first.
    EXPECT_EQ(all[i].Header("Authorization").rfind("Basic ", 0), std::string::npos);
  }
}

TEST(HttpClient, ThreadsLearnDigestTogether) {
  HttpServer server([](const HttpRequest& r) { return LoginGate(r, true); });
  Client client(Quick());
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 3; ++k) {
        Request req = Req(server.URL("/t" + std::to_string(i)));
        req.login = Login(req.url, "reader", "s3cret");
        Got got = Fetch(client, req);
        // Four threads learn Digest at once on one client. All 12 fetches must still end in 200
        // without a lost or failed login.
        if (got.status && got.response.status == 200) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 12);
}

TEST(HttpClient, ARefusedLoginSaysWhichMethodsTheServerOffers) {
  struct Case {
    const char* name;
    bool digest_mode;
    std::string want;
  } cases[] = {
      {"basic server", false, "401 Unauthorized (login refused; the server offers Basic)"},
      {"digest server", true, "401 Unauthorized (login refused; the server offers Digest)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool mode = c.digest_mode;
    HttpServer server([mode](const HttpRequest& r) { return LoginGate(r, mode); });
    Request req = Req(server.URL("/opds"));
    req.login = Login(req.url, "reader", "wrong");
    Client client(Quick());
    Got got = Fetch(client, req);
    ASSERT_TRUE(got.status) << got.status.error().message();
    EXPECT_EQ(got.responses, 1);
    EXPECT_EQ(got.response.status, 401);
    EXPECT_EQ(got.response.status_text, c.want);
    // A Basic server is asked once: Digest is not what it offers.
    if (!mode) {
      // A Basic server gets exactly one request: no retry with Digest, since its challenge does
      // not offer it.
      EXPECT_EQ(server.Requests().size(), 1u);
    }
  }
  // Without a login the status text stays as the server sent it.
  HttpServer server([](const HttpRequest& r) { return LoginGate(r, false); });
  Client client(Quick());
  Got got = Fetch(client, Req(server.URL("/opds")));
  // Without a login the 401 text is left exactly as the server sent it.
  EXPECT_EQ(got.response.status_text, "401 Unauthorized");
}

// A Digest server whose nonce changes every `rotate` requests that carry a
// login (0: never), answering an outdated one with 401 and stale=true, and
// Basic with a challenge (offers_challenge) or calibre's bare 400.
struct DigestServer {
  explicit DigestServer(bool offers_challenge, int rotate = 0)
      : server([this, offers_challenge, rotate](const HttpRequest& r) {
          // Every request takes mu, so the counters and the current nonce are read and changed
          // together.
          std::lock_guard<std::mutex> lock(mu);
          std::string auth = r.Header("Authorization");
          // Every rotate-th request that carries any Authorization advances the nonce. With rotate
          // 6, the sixth such request moves the nonce from "n0" to "n1", and the client's nonce
          // goes stale.
          if (rotate > 0 && !auth.empty() && ++logins % rotate == 0) ++generation;
          std::string nonce = "n" + std::to_string(generation);
          HttpReply reply;
          // Basic gets a bare 400 only when no challenge is offered; otherwise it falls through to
          // the 401 challenge below.
          if (auth.rfind("Basic ", 0) == 0 && !offers_challenge) {
            reply.status = 400;
          } else if (auth.rfind("Digest ", 0) == 0 && DigestParam(auth, "nonce") == nonce) {
            std::string ha1 = Md5Hex("reader:calibre:s3cret");
            std::string ha2 = Md5Hex("GET:" + DigestParam(auth, "uri"));
            std::string want = Md5Hex(ha1 + ":" + nonce + ":" + DigestParam(auth, "nc") + ":" +
                                      DigestParam(auth, "cnonce") + ":auth:" + ha2);
            // The signed uri must equal the request target exactly, so the client has to sign the
            // escaped form it actually sent.
            if (DigestParam(auth, "response") == want && DigestParam(auth, "uri") == r.target) {
              reply.body = "welcome " + r.target;
              return reply;
            }
            reply.status = 401;
          } else {
            reply.status = 401;
          }
          if (reply.status == 401) {
            ++refusals;
            // stale=true is added only when the client sent Digest with an outdated nonce, telling
            // it to retry with the new one.
            bool stale = auth.rfind("Digest ", 0) == 0 && DigestParam(auth, "nonce") != nonce;
            reply.headers = {{"WWW-Authenticate", "Digest realm=\"calibre\", nonce=\"" + nonce +
                                                      "\", qop=\"auth\", algorithm=\"MD5\"" +
                                                      (stale ? ", stale=true" : "")}};
          }
          return reply;
        }) {}

  int Refusals() {
    std::lock_guard<std::mutex> lock(mu);
    return refusals;
  }

  // mu and the counters are declared before server, so they exist before its handler can run, and
  // server is destroyed first.
  std::mutex mu;
  int refusals = 0;    // guarded by mu
  int logins = 0;      // guarded by mu
  int generation = 0;  // guarded by mu
  HttpServer server;
};

TEST(HttpClient, DigestCostsOneRefusalPerServerNotOnePerRequest) {
  struct Case {
    const char* name;
    bool offers_challenge;
    int rotate;
    // The number of 401s over all eight requests across both clients. One challenge per server is
    // the target, plus one more when the nonce is renewed.
    int want_401;
  } cases[] = {
      {"challenge to Basic", true, 0, 1},
      {"400 to Basic, as calibre", false, 0, 1},
      // A nonce that goes stale is answered again once.
      {"nonce renewed once", true, 6, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DigestServer digest(c.offers_challenge, c.rotate);
    Client catalog(Quick()), downloads(Quick());
    for (int i = 0; i < 8; ++i) {
      // The space in the query goes out as %20, which the server's uri check and the welcome body
      // both reflect.
      Request req = Req(digest.server.URL("/book/" + std::to_string(i) + "?a=b c"));
      // The login is tied to the server's origin rather than the exact URL, so it is used for
      // every path.
      req.login = Login(digest.server.URL("/"), "reader", "s3cret");
      // Alternates the two clients, so the second benefits from what the first learned.
      Got got = Fetch(i % 2 ? catalog : downloads, req);
      ASSERT_TRUE(got.status) << got.status.error().message();
      ASSERT_EQ(got.response.status, 200) << got.response.status_text;
      EXPECT_EQ(got.body, "welcome /book/" + std::to_string(i) + "?a=b%20c");
    }
    EXPECT_EQ(digest.Refusals(), c.want_401);
  }
}

// A server that refuses with `status` and the given Retry-After (none when
// empty) for its first `refusals` requests, then serves.
struct Refusing {
  Refusing(int status, std::string retry_after, int refusals)
      : server([=, this](const HttpRequest& r) {
          HttpReply reply;
          // Post-increment: requests 0 through refusals-1 are refused and every later one is
          // served.
          if (count++ < refusals) {
            reply.status = status;
            if (!retry_after.empty()) reply.headers = {{"Retry-After", retry_after}};
            reply.body = "busy";
            return reply;
          }
          reply.body = "served " + r.target;
          return reply;
        }) {}
  // Atomic because the handler increments it while the test may read it.
  std::atomic<int> count{0};
  HttpServer server;
};

TEST(HttpClient, ASyncWaitsOutARefusalAsTheServerAsks) {
  struct Case {
    const char* name;
    int status;
    std::string retry_after;
    int refusals;
    int want_status;
    size_t want_requests;
    std::vector<std::chrono::milliseconds> want_waits;
    std::string want_text;
  } cases[] = {
      {"429, one second", 429, "1", 1, 200, 2, {1000ms}, "200 OK"},
      {"503, twice", 503, "2", 2, 200, 3, {2000ms, 2000ms}, "200 OK"},
      {"a date", 429, "Wed, 16 Dec 2026 12:00:03 GMT", 1, 200, 2, {3000ms}, "200 OK"},
      {"no Retry-After", 503, "", 1, 200, 2, {5000ms}, "200 OK"},
      {"still refused",
       429,
       "1",
       3,
       429,
       3,
       {1000ms, 1000ms},
       "429 Too Many Requests (the server asks to wait 1 s)"},
      {"an hour",
       429,
       "3600",
       1,
       429,
       1,
       {},
       "429 Too Many Requests (the server asks to wait 3600 s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<opds::testing::ManualClock>(
        opds::testing::ManualClock::WaitMode::kSkipped);
    clock->SetWall(1797422400);  // Wed, 16 Dec 2026 12:00:00 GMT
    GateOptions gate_options;
    // kWait makes the gate wait a refusal out and retry, instead of passing it to the caller.
    gate_options.on_refusal = OnRefusal::kWait;
    gate_options.clk = clock;
    std::vector<std::string> lines;
    // One announcement per wait, plus one when the gate gives up, as checked below.
    gate_options.say = [&](const std::string& line) { lines.push_back(line); };
    Options options = Quick();
    options.gate = std::make_shared<Gate>(gate_options);
    Refusing refusing(c.status, c.retry_after, c.refusals);
    Client client(options);
    Got got = Fetch(client, Req(refusing.server.URL("/book")));
    ASSERT_TRUE(got.status) << got.status.error().message();
    EXPECT_EQ(got.responses, 1);  // the refusals waited out never reach the caller
    EXPECT_EQ(got.response.status, c.want_status);
    EXPECT_EQ(got.response.status_text, c.want_text);
    EXPECT_EQ(refusing.server.Requests().size(), c.want_requests);
    // The manual clock records each wait it was asked for, so the exact durations can be compared.
    EXPECT_EQ(clock->Waits(), c.want_waits);
    EXPECT_EQ(lines.size(), c.want_waits.size() + (c.want_status == 200 ? 0 : 1));
    if (c.want_status != 200) {
      // That server is not asked again in this run.
      Got again = Fetch(client, Req(refusing.server.URL("/other")));
      ASSERT_FALSE(again.status);
      EXPECT_EQ(again.status.error().message().rfind("not asked again in this run", 0), 0u);
      EXPECT_EQ(refusing.server.Requests().size(), c.want_requests);
    }
  }
}

TEST(HttpClient, ASignalEndsTheWaitAtOnce) {
  // Waits last until the clock is advanced, which it never is.
  auto clock = std::make_shared<opds::testing::ManualClock>();
  auto [ctx, cancel] = WithCancel(Context::Background());
  GateOptions gate_options;
  gate_options.on_refusal = OnRefusal::kWait;
  gate_options.clk = clock;
  // The signal comes as the wait is announced.
  gate_options.say = [cancel = cancel](const std::string&) { cancel(); };
  Options options = Quick();
  options.gate = std::make_shared<Gate>(gate_options);
  Refusing refusing(429, "30", 1);
  Client client(options);
  Got got = Fetch(client, Req(refusing.server.URL("/book")), ctx);
  ASSERT_FALSE(got.status);
  EXPECT_TRUE(IsCanceled(got.status.error()));
  // The refusal never reached the caller, and the retry was never sent.
  EXPECT_EQ(got.responses, 0);
  EXPECT_EQ(refusing.server.Requests().size(), 1u);
}

TEST(HttpClient, TheBrowserSeesTheRefusalAndWaitsForNothing) {
  auto clock =
      std::make_shared<opds::testing::ManualClock>(opds::testing::ManualClock::WaitMode::kSkipped);
  // on_refusal keeps its default here, so a refusal is handed to the caller with an annotated
  // status text instead of being waited out.
  GateOptions gate_options;
  gate_options.clk = clock;
  Options options = Quick();
  options.gate = std::make_shared<Gate>(gate_options);
  Refusing refusing(503, "30", 1);
  Client client(options);
  Got got = Fetch(client, Req(refusing.server.URL("/feed")));
  ASSERT_TRUE(got.status) << got.status.error().message();
  EXPECT_EQ(got.response.status_text, "503 Service Unavailable (the server asks to wait 30 s)");
  // Asked again before the time: refused here, the server never sees it.
  Got early = Fetch(client, Req(refusing.server.URL("/feed")));
  ASSERT_FALSE(early.status);
  // Before the 30 s pass, the gate refuses the request itself and says how long is left.
  EXPECT_EQ(early.status.error().message(), "the server asks to wait 30 s more");
  EXPECT_EQ(refusing.server.Requests().size(), 1u);
  clock->Advance(30s);
  Got later = Fetch(client, Req(refusing.server.URL("/feed")));
  ASSERT_TRUE(later.status) << later.status.error().message();
  EXPECT_EQ(later.body, "served /feed");
  // The gate never waited; it only refused locally until the clock was advanced.
  EXPECT_TRUE(clock->Waits().empty());
}
}  // namespace
}  // namespace opds::http
