// syncFeed against a catalog that moves from http to https on the standard
// ports: both reached on loopback under the name catalog.test.
#include "app/sync.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "device/noop.h"
#include "testsupport/http_server.h"
#include "testsupport/tls_proxy.h"

namespace opds::app {
namespace {

using opds::testing::HttpReply;
using opds::testing::HttpRequest;
using opds::testing::HttpServer;
using opds::testing::TlsProxy;
using namespace std::chrono_literals;

constexpr char kBasic[] = "Basic cmVhZGVyOnNlY3JldA==";  // reader:secret

std::string Entry(const std::string& title, const std::string& href) {
  return "<entry><title>" + title +
         "</title><link rel=\"http://opds-spec.org/acquisition\" href=\"" + href +
         "\" type=\"application/epub+zip\"/></entry>";
}

TEST(SyncFeed, LoginFollowsTheCatalogsUpgradeToHttpsAndItsBooksThere) {
  HttpServer server([](const HttpRequest& r) {
    HttpReply reply;
    if (r.Header("Authorization") != kBasic && r.Path() != "/free.epub") {
      reply.status = 401;
      return reply;
    }
    if (r.Path() == "/opds") {
      reply.status = 301;
      reply.headers = {{"Location", "https://catalog.test/opds/"}};
    } else if (r.Path() == "/opds/") {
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
  options.connect_to = {"catalog.test:80:127.0.0.1:" + std::to_string(server.port()),
                        "catalog.test:443:127.0.0.1:" + std::to_string(tls.port())};
  catalog::Client catalog(options);
  http::Client downloads(options);

  char tmpl[] = "/tmp/opds-sync-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::FILE* out = std::tmpfile();
  device::Noop dev(dir, out);
  config::Source source{"Home", "http://catalog.test/opds", "reader", "secret"};
  limiter lim;
  Counts counts =
      syncFeed(Context::Background(), dev, catalog, downloads, source, SyncMode::kDownload, lim);
  std::rewind(out);
  std::stringstream lines;
  for (int c; (c = std::fgetc(out)) != EOF;) lines.put(static_cast<char>(c));
  std::fclose(out);
  EXPECT_EQ(counts.fresh, 2) << lines.str();
  EXPECT_EQ(counts.failed, 0) << lines.str();
  std::ifstream emma(dir + "/books/Emma.epub");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(emma), {}), "book /b/emma.epub");

  // Every request to the catalog carried the login, through the upgrade;
  // the book linked back over plain http (a downgrade from the page's
  // origin) got none.
  for (const auto& r : server.Requests()) {
    EXPECT_EQ(r.Header("Authorization"), r.Path() == "/free.epub" ? "" : kBasic) << r.target;
  }
  EXPECT_EQ(server.Requests().size(), 4u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace opds::app
