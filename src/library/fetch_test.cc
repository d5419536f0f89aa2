/*
 * Tests FetchBook against a local HTTP server whose every reply is the 9-byte body "the book!",
 * with a Noop device rooted in a temporary folder. They cover a dry run, a download with its hooks
 * and a repeat that finds the book present, a staging file locked with flock by "another run", and
 * failures at the mkdir and download steps, including which server gets the login.
 */
#include "library/fetch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "device/noop.h"
#include "testsupport/http_server.h"
#include "testsupport/temp_dir.h"

namespace opds::library {
namespace {

using opds::testing::TempDir;

namespace fs = std::filesystem;
using opds::testing::HttpReply;
using opds::testing::HttpRequest;
using opds::testing::HttpServer;

class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    // The temporary path exists only after construction, so this replaces the device the member
    // initializer made.
    dev_ = device::Noop(dir_);
    entry_.Title = "Emma";
    entry_.ID = "urn:emma";
    entry_.Kind = catalog::KindAcquisition;
    // Length 9 matches the server's body, so progress ends at "9/9".
    link_ = {"http://opds-spec.org/acquisition", server_.URL("/emma.mobi"),
             "application/x-mobipocket-ebook", 9};
    entry_.Links = {link_};
  }

  Fetched Fetch(FetchMode mode, FetchHooks hooks = {}) {
    // The login belongs to catalog_.url. Only a test that points that URL at the server makes the
    // book's request carry it.
    return FetchBook(Context::Background(), dev_, client_, catalog_, entry_, link_,
                     http::Login(catalog_.url, "reader", "secret"), mode, hooks);
  }

  HttpServer server_{[](const HttpRequest&) {
    HttpReply r;
    r.body = "the book!";
    return r;
  }};
  TempDir tmp_{"opds-fetch"};
  std::string dir_;
  device::Noop dev_{"/nonexistent"};
  http::Client client_{http::Options{}};
  CatalogRef catalog_{"Home", ""};
  catalog::Entry entry_;
  catalog::Link link_;
};

// Each outcome in turn: absent in a dry run, downloaded (with its hooks),
// then present.
TEST_F(FetchTest, DryRunThenDownloadThenPresent) {
  catalog_.url = server_.URL("/opds");

  Fetched dry = Fetch(FetchMode::kDryRun);
  EXPECT_EQ(dry.kind, Fetched::Kind::kWouldFetch);
  // With no author the name is the title alone, in the format's folder.
  EXPECT_EQ(dry.path, dir_ + "/documents/Emma.mobi");
  EXPECT_EQ(dry.format, "mobi");
  EXPECT_TRUE(fs::is_directory(dir_ + "/documents"));  // the folder is made in a dry run too
  EXPECT_TRUE(server_.Requests().empty());

  std::vector<std::string> heard;
  FetchHooks hooks;
  hooks.absent = [&] { heard.push_back("absent"); };
  hooks.started = [&] { heard.push_back("started"); };
  hooks.progress = [&](int64_t done, int64_t total) {
    heard.push_back(std::to_string(done) + "/" + std::to_string(total));
  };
  Fetched got = Fetch(FetchMode::kDownload, hooks);
  ASSERT_EQ(got.kind, Fetched::Kind::kDownloaded) << (got.error ? got.error->message() : "");
  // absent comes before started, and progress is heard only once the lock is held.
  EXPECT_EQ(heard, (std::vector<std::string>{"absent", "started", "9/9"}));
  EXPECT_FALSE(got.record_error);
  ASSERT_EQ(server_.Requests().size(), 1u);
  EXPECT_NE(server_.Requests()[0].Header("Authorization"), "");  // the catalog's own server

  Fetched again = Fetch(FetchMode::kDownload, hooks);
  // The second fetch finds the recorded file and sends no request.
  EXPECT_EQ(again.kind, Fetched::Kind::kPresent);
  EXPECT_EQ(again.path, got.path);
  EXPECT_EQ(server_.Requests().size(), 1u);
}

// Another run holding the staging file's lock makes the book skipped, not
// failed: the lock decides, and nothing is requested.
TEST_F(FetchTest, ABookAnotherRunIsWritingIsBusyNotFailed) {
  fs::create_directories(dir_ + "/documents");
  std::string part = dir_ + "/documents/Emma.mobi.part";
  std::ofstream(part) << "the other run's bytes";
  int held = open(part.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // With LOCK_EX held on Emma.mobi.part, FetchBook cannot lock the staging file.
  ASSERT_EQ(flock(held, LOCK_EX), 0);

  bool started = false;
  FetchHooks hooks;
  hooks.started = [&] { started = true; };
  Fetched got = Fetch(FetchMode::kDownload, hooks);
  // Closed after the fetch: the lock is released only once the result is known.
  close(held);
  EXPECT_EQ(got.kind, Fetched::Kind::kBusy);
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(download::IsBusy(*got.error));
  EXPECT_FALSE(started);
  EXPECT_TRUE(server_.Requests().empty());

  // Let go, it is this run's.
  EXPECT_EQ(Fetch(FetchMode::kDownload).kind, Fetched::Kind::kDownloaded);
}

TEST_F(FetchTest, FailuresSayWhereTheyHappened) {
  // A folder that cannot be made: a file holds its place.
  std::ofstream(dir_ + "/documents") << "in the way";
  Fetched got = Fetch(FetchMode::kDownload);
  EXPECT_EQ(got.kind, Fetched::Kind::kFailed);
  EXPECT_EQ(got.step, Fetched::Step::kMkdir);
  EXPECT_EQ(got.folder, dir_ + "/documents");

  fs::remove(dir_ + "/documents");
  HttpServer gone([](const HttpRequest&) {
    HttpReply r;
    r.status = 404;
    return r;
  });
  // Another server than the catalog's, which here has an empty URL.
  link_.Href = gone.URL("/emma.mobi");
  got = Fetch(FetchMode::kDownload);
  EXPECT_EQ(got.kind, Fetched::Kind::kFailed);
  EXPECT_EQ(got.step, Fetched::Step::kDownload);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->message(), "download " + link_.Href + ": 404 Not Found");
  // The login stays with the catalog's server.
  ASSERT_EQ(gone.Requests().size(), 1u);
  // The request to the other server carries no Authorization header.
  EXPECT_EQ(gone.Requests()[0].Header("Authorization"), "");
}

}  // namespace
}  // namespace opds::library
