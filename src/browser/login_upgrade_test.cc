// The catalog's login through the real browse when the catalog moves from
// http to https: both reached on loopback under the name catalog.test, the
// https side through a TLS front.
#include <gtest/gtest.h>

#include "browser/browser_rig.h"
#include "testsupport/tls_proxy.h"
#include "ui/dialog_layout.h"

namespace opds::browser::testing {
namespace {

constexpr char kBasic[] = "Basic cmVhZGVyOnNlY3JldA==";  // reader:secret
constexpr int kCloseX = 1160, kCloseY = 50;

opds::testing::HttpReply Body(const std::string& body) {
  opds::testing::HttpReply reply;
  reply.body = body;
  return reply;
}

// After the upgrade a book linked back over plain http is fetched without
// the login, and one on the catalog's https side with it.
TEST(LoginUpgrade, TheDialogNeverSendsTheLoginBackToPlainHttp) {
  CatalogServer secure;  // behind the TLS front: https://catalog.test
  opds::testing::TlsProxy tls(secure.server.port());
  auto needsLogin = [](std::function<opds::testing::HttpReply()> fn) {
    return [fn](const opds::testing::HttpRequest& r) {
      return r.Header("Authorization") == kBasic ? fn() : StatusReply(401);
    };
  };
  secure.Route("/opds/", needsLogin([] {
                 return Body(
                     "<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>Shelf</title>"
                     "<entry><title>Dune</title><id>urn:dune</id>"
                     "<author><name>Frank Herbert</name></author>"
                     "<link rel=\"http://opds-spec.org/acquisition\" "
                     "href=\"http://catalog.test/free.mobi\" "
                     "type=\"application/x-mobipocket-ebook\"/>"
                     "<link rel=\"http://opds-spec.org/acquisition\" href=\"../b/dune.pdf\" "
                     "type=\"application/pdf\"/></entry></feed>");
               }));
  secure.Route("/b/dune.pdf", needsLogin([] { return Body("pdf book"); }));

  CatalogServer plain;  // http://catalog.test
  plain.Route("/opds", [](const opds::testing::HttpRequest&) {
    opds::testing::HttpReply reply;
    reply.status = 301;
    reply.headers = {{"Location", "https://catalog.test/opds/"}};
    return reply;
  });
  plain.Route("/free.mobi", [](const opds::testing::HttpRequest&) { return Body("mobi book"); });

  http::Options net;
  net.ca_pem = opds::testing::kTestCertPem;
  net.connect_to = {"catalog.test:80:127.0.0.1:" + std::to_string(plain.server.port()),
                    "catalog.test:443:127.0.0.1:" + std::to_string(tls.port())};
  Rig r(net);
  static_cast<device::Noop&>(r.dev) = device::Noop(r.dir + "/books");
  r.Start({{"Home", "http://catalog.test/opds", "reader", "secret"}});
  r.rec.WaitRefreshes(1);

  ui::Rect tile = ui::NewLayout(1236, 1648).CellRects[0];
  r.TapAndWait(tile.X + tile.W / 2, tile.Y + tile.H / 2, 2);
  ui::DialogRects d = ui::DialogLayout(ui::NewLayout(1236, 1648), 2, false);
  r.TapAndWait(d.Buttons[0].X + 20, d.Buttons[0].Y + 20, 3);  // MOBI, over plain http
  r.TapAndWait(d.Buttons[1].X + 20, d.Buttons[1].Y + 20, 4);  // PDF, on the https side
  r.TapAndWait(5, 5, 5);                                      // closes the dialog
  r.TapAt(kCloseX, kCloseY);
  ASSERT_TRUE(r.Wait());

  // Plain http saw the login only at the address the user configured it for.
  std::vector<std::pair<std::string, std::string>> overHttp;
  for (const auto& q : plain.server.Requests()) {
    overHttp.emplace_back(q.target, q.Header("Authorization"));
  }
  EXPECT_EQ(overHttp, (std::vector<std::pair<std::string, std::string>>{{"/opds", kBasic},
                                                                        {"/free.mobi", ""}}));
  std::vector<std::string> secured;
  for (const auto& q : secure.server.Requests()) {
    EXPECT_EQ(q.Header("Authorization"), kBasic) << q.target;
    secured.push_back(q.target);
  }
  EXPECT_EQ(secured, (std::vector<std::string>{"/opds/", "/b/dune.pdf"}));
  auto picture = r.rec.Picture(3);
  for (const ui::Rect& b : {d.Buttons[0], d.Buttons[1]}) {
    const int off = (b.H - 40) / 2;
    EXPECT_NE(std::find(picture.begin(), picture.end(),
                        Text(b.X + 10, b.Y + off, 40, "✓ Downloaded, now in your Kindle library",
                             b.W - 20, b.H - off)),
              picture.end());
  }
}

}  // namespace
}  // namespace opds::browser::testing
