// syncFeed against a catalog that moves from http to https on the standard
// ports: both reached on loopback under the name catalog.test.
#include "app/sync.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "device/noop.h"
#include "testsupport/http_server.h"
#include "testsupport/manual_clock.h"
#include "testsupport/temp_dir.h"
#include "testsupport/tls_proxy.h"

namespace opds::app {
namespace {

using opds::testing::TempDir;

using opds::testing::HttpReply;
using opds::testing::HttpRequest;
using opds::testing::HttpServer;
using opds::testing::TlsProxy;
using namespace std::chrono_literals;

// The exact Authorization value the server demands; it is compared whole against the request
// header.
constexpr char kBasic[] = "Basic cmVhZGVyOnNlY3JldA==";  // reader:secret

// One acquisition entry offering an EPUB at href; title and href go into the XML as given, so
// tests pass plain names and paths.
std::string Entry(const std::string& title, const std::string& href) {
  return "<entry><title>" + title +
         "</title><link rel=\"http://opds-spec.org/acquisition\" href=\"" + href +
         "\" type=\"application/epub+zip\"/></entry>";
}

// The catalog's http address answers 301 to its https address. The page's relative link resolves
// against that https origin, and a second book points back to plain http. Four requests are
// expected: the redirect, the page and the two books.
TEST(SyncFeed, LoginFollowsTheCatalogsUpgradeToHttpsAndItsBooksThere) {
  HttpServer server([](const HttpRequest& r) {
    HttpReply reply;
    // Only /free.epub is served without the login; any other request lacking the exact header gets
    // 401, so a dropped login shows up as a failure in the counts.
    if (r.Header("Authorization") != kBasic && r.Path() != "/free.epub") {
      reply.status = 401;
      return reply;
    }
    if (r.Path() == "/opds") {
      reply.status = 301;
      reply.headers = {{"Location", "https://catalog.test/opds/"}};
    } else if (r.Path() == "/opds/") {
      // "../b/emma.epub" relative to "/opds/" resolves to "/b/emma.epub" on the https origin.
      reply.body = "<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>T</title>" +
                   Entry("Emma", "../b/emma.epub") +
                   Entry("Free", "http://catalog.test/free.epub") + "</feed>";
    } else {
      reply.body = "book " + r.Path();
    }
    return reply;
  });
  TlsProxy tls(server.port());
  http::Options options;
  options.timeout = 20s;
  options.ca_pem = opds::testing::kTestCertPem;
  // Both standard ports of catalog.test go to loopback: 80 to the plain server, 443 to the TLS
  // proxy in front of the same server.
  options.connect_to = {"catalog.test:80:127.0.0.1:" + std::to_string(server.port()),
                        "catalog.test:443:127.0.0.1:" + std::to_string(tls.port())};
  catalog::Client catalog(options);
  http::Client downloads(options);

  TempDir tmp("opds-sync");
  const std::string dir = tmp.path();
  std::FILE* out = std::tmpfile();
  device::Noop dev(dir, out);
  // The login is given with the http address only; the test checks that it follows the catalog to
  // https.
  config::Source source{"Home", "http://catalog.test/opds", "reader", "secret"};
  limiter lim;
  Counts counts =
      syncFeed(Context::Background(), dev, catalog, downloads, source, SyncMode::kDownload, lim);
  std::rewind(out);
  std::stringstream lines;
  // Drains the device's progress lines so that a failing expectation can print them.
  for (int c; (c = std::fgetc(out)) != EOF;) lines.put(static_cast<char>(c));
  std::fclose(out);
  EXPECT_EQ(counts.fresh, 2) << lines.str();
  EXPECT_EQ(counts.failed, 0) << lines.str();
  // The book is stored under its entry title, so Emma lands at books/Emma.epub with the body the
  // server sent for its path.
  std::ifstream emma(dir + "/books/Emma.epub");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(emma), {}), "book /b/emma.epub");

  // Every request to the catalog carried the login, through the upgrade;
  // the book linked back over plain http (a downgrade from the page's
  // origin) got none.
  for (const auto& r : server.Requests()) {
    EXPECT_EQ(r.Header("Authorization"), r.Path() == "/free.epub" ? "" : kBasic) << r.target;
  }
  EXPECT_EQ(server.Requests().size(), 4u);
}

// Catalog servers that refuse as a test asks, and a sync of them through one
// politeness gate on a manual clock.
class PoliteSync : public ::testing::Test {
 protected:
  // One catalog: "/opds" lists the books (and a next page when next is
  // set), "/b/NAME.epub" serves each. refuse(request number of that path,
  // from 1) may answer instead.
  struct Catalog {
    using Refuse = std::function<std::optional<HttpReply>(const HttpRequest&, int,
                                                          const opds::testing::FileRoutes&)>;
    // The handler counts requests per path under mu before consulting refuse, so n is 1 on a
    // path's first request. refuse also gets files, so it can take a served reply and alter it.
    Catalog(std::vector<std::string> books, Refuse refuse, bool next = false)
        : server([this, books, refuse, next](const HttpRequest& r) {
            int n = 0;
            {
              std::lock_guard<std::mutex> lock(mu);
              n = ++seen[r.Path()];
            }
            if (auto reply = refuse(r, n, files)) return *reply;
            HttpReply reply;
            if (r.Path() == "/opds") {
              reply.body = "<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>T</title>";
              // With next set, the page links to /opds2, which has no feed branch of its own in
              // this handler.
              if (next) reply.body += "<link rel=\"next\" href=\"/opds2\"/>";
              for (const auto& b : books) reply.body += Entry(b, "/b/" + b + ".epub");
              reply.body += "</feed>";
              return reply;
            }
            return files.Serve(r);
          }) {
      // Each book's file is registered up front, its body built by Book.
      for (const auto& b : books) files.Set("/b/" + b + ".epub", {Book(b), "", "\"v1\"", ""});
    }
    // 3000 bytes of 'x' followed by the name, so each book is distinct and a cut after 1000 bytes
    // leaves a partial file.
    static std::string Book(const std::string& name) { return std::string(3000, 'x') + name; }

    std::mutex mu;
    std::map<std::string, int> seen;  // guarded by mu
    opds::testing::FileRoutes files;
    HttpServer server;
  };

  // An empty retry_after sends the refusal with no Retry-After header at all.
  static HttpReply Refusal(int status, const std::string& retry_after) {
    HttpReply reply;
    reply.status = status;
    if (!retry_after.empty()) reply.headers = {{"Retry-After", retry_after}};
    return reply;
  }

  void SetUp() override { dir_ = tmp_.path(); }

  // Syncs the catalogs in order, as a run does; the lines go to lines_.
  Counts Sync(const std::vector<Catalog*>& catalogs,
              const ContextPtr& ctx = Context::Background()) {
    std::FILE* out = std::tmpfile();
    device::Noop dev(dir_, out);
    // The gate is set up as run sets it for a sync, pacing every request and waiting out refusals,
    // here on the manual clock. say also calls on_say_, so a test can act at the moment a wait is
    // announced.
    http::GateOptions gate_options;
    gate_options.pace_all = true;
    gate_options.on_refusal = http::OnRefusal::kWait;
    gate_options.clk = clock_;
    gate_options.say = [&dev, this](const std::string& line) {
      dev.WriteLine(line);
      if (on_say_) on_say_();
    };
    http::Options options;
    options.timeout = 20s;
    // One gate serves both clients, as in run, so a refusal met by a book download also governs
    // that origin's feed pages.
    options.gate = std::make_shared<http::Gate>(gate_options);
    catalog::Client catalog(options);
    http::Client downloads(options);
    limiter lim;
    Counts total;
    // Sources are named C1, C2 and so on, and they share one limiter, as a run's sources do.
    for (size_t i = 0; i < catalogs.size(); ++i) {
      dev.Logf("== C%d", i + 1);
      config::Source source{"C" + std::to_string(i + 1), catalogs[i]->server.URL("/opds"), "", ""};
      total += syncFeed(ctx, dev, catalog, downloads, source, SyncMode::kDownload, lim);
    }
    std::rewind(out);
    std::stringstream text;
    for (int c; (c = std::fgetc(out)) != EOF;) text.put(static_cast<char>(c));
    std::fclose(out);
    lines_ = text.str();
    return total;
  }

  // An absent file reads as an empty string, which then fails the comparison.
  std::string Stored(const std::string& name) {
    std::ifstream in(dir_ + "/books/" + name + ".epub", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string Origin(Catalog& c) { return http::Origin(c.server.URL("/")); }

  // 2026-12-16 12:00:00 UTC on the wall clock.
  static constexpr std::time_t kWallStart = 1797422400;
  // Waits pass at once unless a test says otherwise.
  static std::shared_ptr<opds::testing::ManualClock> NewClock(
      opds::testing::ManualClock::WaitMode mode = opds::testing::ManualClock::WaitMode::kSkipped) {
    // kSkipped lets each wait return at once; its length still shows in Waits.
    auto clock = std::make_shared<opds::testing::ManualClock>(mode);
    clock->SetWall(kWallStart);
    return clock;
  }
  std::shared_ptr<opds::testing::ManualClock> clock_ = NewClock();
  std::function<void()> on_say_;
  TempDir tmp_{"opds-polite"};
  std::string dir_, lines_;
};

// Emma's first request is refused with Retry-After 1. The gate waits 1000 ms once and announces
// the wait between Emma's line and Persuasion's, and the retry stores Emma's file.
TEST_F(PoliteSync, ABookRefusedOnceIsFetchedAfterTheWait) {
  Catalog cat({"Emma", "Persuasion"},
              [](const HttpRequest& r, int n,
                 const opds::testing::FileRoutes&) -> std::optional<HttpReply> {
                if (r.Path() == "/b/Emma.epub" && n == 1) return Refusal(429, "1");
                return std::nullopt;
              });
  Counts counts = Sync({&cat});
  EXPECT_EQ(counts.fresh, 2) << lines_;
  EXPECT_EQ(counts.failed, 0);
  EXPECT_EQ(clock_->Waits(), std::vector<std::chrono::milliseconds>{1000ms});
  EXPECT_EQ(lines_, "== C1\n  Emma [epub]\n  " + Origin(cat) +
                        ": the server asks to wait 1 s\n  Persuasion [epub]\n");
  EXPECT_EQ(Stored("Emma"), Catalog::Book("Emma"));
}

// Here Retry-After is an HTTP date one second past kWallStart, so the gate reaches the same 1000
// ms wait as a delta of "1".
TEST_F(PoliteSync, AFeedPageRefusedOnceIsReadAfterTheWait) {
  Catalog cat({"Emma"},
              [](const HttpRequest& r, int n,
                 const opds::testing::FileRoutes&) -> std::optional<HttpReply> {
                if (r.Path() == "/opds" && n == 1)
                  return Refusal(503, "Wed, 16 Dec 2026 12:00:01 GMT");
                return std::nullopt;
              });
  Counts counts = Sync({&cat});
  EXPECT_EQ(counts.fresh, 1) << lines_;
  EXPECT_EQ(counts.failed, 0);
  EXPECT_EQ(clock_->Waits(), std::vector<std::chrono::milliseconds>{1000ms});
  EXPECT_EQ(Stored("Emma"), Catalog::Book("Emma"));
}

// Every book request to slow is refused for 3600 s. The gate takes this as leaving the origin
// alone for the run: no wait is taken, A2 and A3 fail without a request, and the next page fails
// at the gate. The other catalog still syncs.
TEST_F(PoliteSync, AServerAskingForAnHourIsLeftAloneAndTheOtherCatalogSyncs) {
  Catalog slow(
      {"A1", "A2", "A3"},
      [](const HttpRequest& r, int, const opds::testing::FileRoutes&) -> std::optional<HttpReply> {
        if (r.Path().rfind("/b/", 0) == 0) return Refusal(429, "3600");
        return std::nullopt;
      },
      /*next=*/true);
  // The other catalog never refuses, so its single book must arrive despite slow's refusal.
  Catalog other({"B1"}, [](const HttpRequest&, int, const opds::testing::FileRoutes&) {
    return std::optional<HttpReply>();
  });
  Counts counts = Sync({&slow, &other});
  // The page and the first book; nothing after the refusal.
  ASSERT_EQ(slow.server.Requests().size(), 2u) << lines_;
  EXPECT_EQ(slow.server.Requests()[1].Path(), "/b/A1.epub");
  EXPECT_TRUE(clock_->Waits().empty());
  // Three books and the next page failed; the other catalog's book came.
  EXPECT_EQ(counts.failed, 4) << lines_;
  EXPECT_EQ(counts.fresh, 1);
  EXPECT_EQ(Stored("B1"), Catalog::Book("B1"));
  // URL("") gives the server's base, so expected addresses are written as url plus a path.
  std::string url = slow.server.URL("");
  EXPECT_EQ(lines_,
            "== C1\n  A1 [epub]\n  " + Origin(slow) + ": the server asks to wait 3600 s, until " +
                http::ClockText(kWallStart + 3600, kWallStart) +
                "; not asked again in this run\n    failed: download " + url +
                "/b/A1.epub: 429 Too Many Requests (the server asks to wait 3600 s)\n"
                "  fetch failed: fetch " +
                url + "/opds2: not asked again in this run (the server asks to wait until " +
                http::ClockText(kWallStart + 3600, kWallStart) + ")\n== C2\n  B1 [epub]\n");
}

// The first sync gets 1000 bytes and then a dropped connection, and it keeps them as
// Emma.epub.part. The second sync resumes with a Range request, is refused once, waits 1 s and
// resumes again from the same offset.
TEST_F(PoliteSync, ACutDownloadKeepsItsBytesThroughARefusalAndResumes) {
  Catalog cat({"Emma"},
              [](const HttpRequest& r, int n,
                 const opds::testing::FileRoutes& files) -> std::optional<HttpReply> {
                if (r.Path() != "/b/Emma.epub") return std::nullopt;
                if (n == 1) {
                  HttpReply reply = files.Serve(r);
                  reply.cut_after = 1000;  // the connection drops part-way
                  return reply;
                }
                if (n == 2) return Refusal(429, "1");  // the resuming request
                return std::nullopt;
              });
  Counts first = Sync({&cat});
  // A cut transfer counts as one failure and leaves its partial file in place for the next sync.
  EXPECT_EQ(first.failed, 1) << lines_;
  EXPECT_EQ(std::filesystem::file_size(dir_ + "/books/Emma.epub.part"), 1000u);

  Counts second = Sync({&cat});
  EXPECT_EQ(second.fresh, 1) << lines_;
  EXPECT_EQ(clock_->Waits(), std::vector<std::chrono::milliseconds>{1000ms});
  EXPECT_EQ(Stored("Emma"), Catalog::Book("Emma"));
  std::vector<std::string> ranges;
  for (const auto& r : cat.server.Requests()) {
    if (r.Path() == "/b/Emma.epub") ranges.push_back(r.Header("Range"));
  }
  // Asked for the rest, before and after the wait: the staged bytes stayed.
  EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=1000-", "bytes=1000-"}));
}

TEST_F(PoliteSync, ASignalDuringAWaitEndsTheSyncAtOnce) {
  // kUntilAdvanced makes a wait block until the clock is advanced, which this test does not do, so
  // only cancellation can end it.
  clock_ = NewClock(opds::testing::ManualClock::WaitMode::kUntilAdvanced);
  Catalog cat(
      {"Emma", "Persuasion"},
      [](const HttpRequest& r, int, const opds::testing::FileRoutes&) -> std::optional<HttpReply> {
        if (r.Path() == "/b/Emma.epub") return Refusal(429, "30");
        return std::nullopt;
      });
  auto [ctx, cancel] = WithCancel(Context::Background());
  on_say_ = cancel;  // the signal comes as the wait begins
  // Emma fails when its wait is cancelled, and Persuasion also counts as failed without reaching
  // the server.
  Counts counts = Sync({&cat}, ctx);
  EXPECT_EQ(counts.failed, 2) << lines_;
  EXPECT_EQ(counts.fresh, 0);
  // Nothing more was asked after the refusal.
  EXPECT_EQ(cat.server.Requests().size(), 2u);
}
}  // namespace
}  // namespace opds::app
