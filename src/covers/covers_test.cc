/*
 * Tests the cover cache against local HTTP servers set up per test. CoversTest maps each path to a
 * reply from a table, so a test sets replies, calls Fetch, then checks the result, the bytes on
 * disk, the folder listing and the requests the server saw. Failure cases also check that the
 * folder holds no file afterwards. The last tests cover concurrent fetches of one cover and Tidy's
 * trimming order.
 */
#include "covers/covers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "covers/test_pictures.h"
#include "testsupport/http_server.h"
#include "testsupport/temp_dir.h"

namespace opds::covers {
namespace {

using opds::testing::TempDir;

using opds::testing::HttpReply;
using opds::testing::HttpRequest;
using opds::testing::HttpServer;
using testing::Jpeg;
using testing::Png;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Reads the whole file as bytes, so picture data compares exactly.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every name in dir, sorted.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  // A missing folder gives an empty list instead of an exception, so checks run before the folder
  // exists still see an empty listing.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The client-wide time-out is longer than any test needs; each cover request still carries
// kCoverTimeout of its own from Ensure.
http::Options ClientOptions() {
  http::Options o;
  o.timeout = 20s;  // a backstop only
  return o;
}

HttpReply Reply(int status) {
  HttpReply r;
  r.status = status;
  return r;
}

// Replies by path from a table; unknown paths get 404.
class Routes {
 public:
  void Set(const std::string& path, HttpReply reply) {
    std::lock_guard<std::mutex> lock(mu_);
    replies_[path] = std::move(reply);
  }
  // Server threads call this while a test may call Set, hence the lock. The reply goes back as a
  // copy.
  HttpReply Serve(const HttpRequest& r) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = replies_.find(r.Path());
    if (it == replies_.end()) return Reply(404);
    return it->second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, HttpReply> replies_;  // guarded by mu_
};

HttpReply Body(std::string body) {
  HttpReply r;
  r.body = std::move(body);
  return r;
}

class CoversTest : public ::testing::Test {
 protected:
  // routes_ is declared before server_, so it exists when the handler first runs. It is also
  // destroyed after the server, when the fixture is torn down.
  CoversTest()
      : server_([this](const HttpRequest& r) { return routes_.Serve(r); }),
        client_(ClientOptions()) {
    root_ = tmp_.path();
    dir_ = root_ + "/covers";
  }

  // Every call runs under a background context that is never cancelled.
  Result<std::string> Fetch(const std::string& id, const std::string& url,
                            const http::Login& login = {}) {
    return Ensure(Context::Background(), client_, dir_, id, url, login);
  }

  Routes routes_;
  HttpServer server_;
  http::Client client_;
  TempDir tmp_{"opds-covers"};
  std::string root_;
  std::string dir_;
};

// The exact names pin the hashing, since changed names would leave existing cache files unfound.
// An empty id and address still get a name, and a trailing slash in dir is not doubled.
TEST(Path, NamesTheFileAfterIdAndAddressTogether) {
  EXPECT_EQ(Path("/c", "urn:x", "http://h/c.jpg"), "/c/973eda9eb935.jpg");
  EXPECT_EQ(Path("/c/", "", ""), "/c/5ba93c9db0cf.jpg");
  // Entries without an id, or numbered alike by two catalogs, keep apart.
  EXPECT_NE(Path("/c", "", "http://a/1.jpg"), Path("/c", "", "http://a/2.jpg"));
  EXPECT_NE(Path("/c", "1", "http://a/cover"), Path("/c", "1", "http://b/cover"));
  // The separator keeps the two parts from sliding into each other.
  EXPECT_NE(Path("/c", "ab", "c"), Path("/c", "a", "bc"));
}

// The first fetch creates the folder with the mode Ensure asks for, 0755. The later fetch meets a
// 500 route but is answered from the file, so the server still counts one request.
TEST_F(CoversTest, FetchesOnceThenServesFromTheCache) {
  std::string png = Png(20, 30);
  routes_.Set("/cover.png", Body(png));
  std::string url = server_.URL("/cover.png");
  EXPECT_FALSE(Cached(dir_, "urn:1", url));

  Result<std::string> got = Fetch("urn:1", url);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, Path(dir_, "urn:1", url));
  EXPECT_EQ(ReadFile(*got), png);
  EXPECT_TRUE(Cached(dir_, "urn:1", url));
  EXPECT_EQ(Names(dir_), std::vector<std::string>{fs::path(*got).filename().string()});
  struct stat st {};
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // The request: the program's User-Agent and nothing of its own besides.
  std::vector<HttpRequest> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("User-Agent"), http::kUserAgent);
  EXPECT_EQ(requests[0].Header("Authorization"), "");

  // The server has changed its mind; the cache answers without asking.
  routes_.Set("/cover.png", Reply(500));
  got = Fetch("urn:1", url);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(ReadFile(*got), png);
  EXPECT_EQ(server_.Requests().size(), 1u);
}

// With an empty id only the address tells the two covers apart. Two requests show neither was
// served from the other's file.
TEST_F(CoversTest, EntriesOfDifferentAddressesNeverShareACover) {
  std::string first = Png(10, 10), second = Jpeg(12, 14);
  routes_.Set("/a/1", Body(first));
  routes_.Set("/b/1", Body(second));
  Result<std::string> a = Fetch("", server_.URL("/a/1"));
  Result<std::string> b = Fetch("", server_.URL("/b/1"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(ReadFile(*a), first);
  EXPECT_EQ(ReadFile(*b), second);
  EXPECT_EQ(server_.Requests().size(), 2u);
}

// huge is a valid PNG header padded with zeros to one byte over the cap. announced sends its
// length and fails at the response; streamed sends none and fails while body bytes are counted.
// empty gets through the transfer and fails only at the size check on an empty head.
TEST_F(CoversTest, FailuresLeaveNoFileBehind) {
  std::string huge = Png(100, 100);
  huge.resize(kMaxCoverBytes + 1, '\0');
  HttpReply announced = Body(huge);
  HttpReply streamed = Body(huge);
  streamed.no_length = true;
  HttpReply cut = Body(Png(50, 50));
  cut.cut_after = 40;
  HttpReply portal = Body("<!DOCTYPE html><html><body>Please log in to the Wi-Fi</body></html>");
  portal.headers = {{"Content-Type", "text/html"}};
  routes_.Set("/announced", announced);
  routes_.Set("/streamed", streamed);
  routes_.Set("/cut", cut);
  routes_.Set("/portal", portal);
  routes_.Set("/wide", Body(Png(5000, 300)));
  routes_.Set("/flat", Body(Png(300, 0)));
  routes_.Set("/empty", Body(""));
  routes_.Set("/fake-jpeg", Body(std::string("\xff\xd8\xff\xd9", 4)));

  struct Case {
    std::string path;
    std::string err;  // after "covers: fetch URL: " unless it starts with "covers:"
  } cases[] = {
      {"/missing", "status 404 Not Found"},
      {"/announced", "cover larger than 4194304 bytes"},
      {"/streamed", "cover larger than 4194304 bytes"},
      {"/portal", "not a JPEG or PNG picture"},
      {"/wide", "picture of 5000x300 pixels (at most 4096 a side)"},
      {"/flat", "picture of 300x0 pixels (at most 4096 a side)"},
      {"/empty", "truncated picture header"},
      {"/fake-jpeg", "JPEG without a frame header"},
  };
  // Names(dir_) stays empty even though the folder was made: neither a cache file nor a temporary
  // is left.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string url = server_.URL(c.path);
    Result<std::string> got = Fetch("urn:1", url);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "covers: fetch " + url + ": " + c.err);
    EXPECT_FALSE(Cached(dir_, "urn:1", url));
    EXPECT_EQ(Names(dir_), std::vector<std::string>{});
  }

  // A body cut short fails in the transfer.
  std::string url = server_.URL("/cut");
  // The wording after the prefix comes from the client, so only the prefix is checked.
  Result<std::string> got = Fetch("urn:1", url);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("covers: fetch " + url + ": "))
      << got.error().message();
  EXPECT_EQ(Names(dir_), std::vector<std::string>{});

  // An unsupported scheme is refused before any request, hence "request" rather than "fetch".
  got = Fetch("urn:1", "ftp://example.org/c.jpg");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "covers: request ftp://example.org/c.jpg: unsupported protocol scheme \"ftp\"");
}

// The context is cancelled before Ensure starts, so the transfer never completes.
TEST_F(CoversTest, CancelledFetchKeepsTheCacheUnchanged) {
  routes_.Set("/c", Body(Png(4, 4)));
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Result<std::string> got = Ensure(ctx, client_, dir_, "urn:1", server_.URL("/c"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsCanceled(got.error())) << got.error().message();
  EXPECT_EQ(Names(dir_), std::vector<std::string>{});
}

TEST_F(CoversTest, LoginGoesOnlyToTheCatalogsOwnServer) {
  HttpServer other([](const HttpRequest&) { return Body(Png(2, 2)); });
  HttpServer redirector([&other](const HttpRequest&) {
    HttpReply r;
    r.status = 302;
    r.headers = {{"Location", other.URL("/elsewhere")}};
    return r;
  });
  routes_.Set("/cover", Body(Png(2, 2)));
  const std::string basic = "Basic dXNlcjpzZWNyZXQ=";  // user:secret
  struct Case {
    std::string name;
    std::string home;
    std::string user;
    std::string want;
  } cases[] = {
      {"same origin", server_.URL("/opds"), "user", basic},
      {"another port", other.URL("/opds"), "user", ""},
      {"another host name", "http://localhost:" + std::to_string(server_.port()) + "/opds", "user",
       ""},
      {"no catalog address", "", "user", ""},
      {"no user", server_.URL("/opds"), "", ""},
  };
  // Each case uses its own id, so every fetch reaches the server instead of the previous case's
  // cache file.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The login is {catalog address, user, password}. It is sent only when the cover shares the
    // catalog's origin; the same port under another host name, a missing catalog address or an
    // empty user send none.
    Result<std::string> got =
        Fetch("urn:" + std::to_string(n++), server_.URL("/cover"), {c.home, c.user, "secret"});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(server_.Requests().back().Header("Authorization"), c.want);
  }

  // The login of the redirecting server stays there.
  Result<std::string> got =
      Fetch("urn:moved", redirector.URL("/cover"), {redirector.URL("/opds"), "user", "secret"});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(redirector.Requests().back().Header("Authorization"), basic);
  ASSERT_EQ(other.Requests().size(), 1u);
  EXPECT_EQ(other.Requests()[0].Header("Authorization"), "");
}

TEST_F(CoversTest, CreatesMissingFoldersAndReportsOneInTheWay) {
  dir_ = root_ + "/a/b/covers";
  routes_.Set("/c", Body(Png(4, 4)));
  Result<std::string> got = Fetch("urn:1", server_.URL("/c"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(fs::is_directory(dir_));

  // A file stands where a folder must be made, so Ensure fails at mkdir before any request,
  // leaving the server's count at one.
  dir_ = root_ + "/file/covers";
  std::ofstream(root_ + "/file") << "x";
  got = Fetch("urn:1", server_.URL("/c"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "covers: mkdir " + dir_ + ": not a directory");
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(CoversTest, ConcurrentFetchesOfOneCoverAgree) {
  // Five fetchers of one cover overlap in the transfer: each reply waits until all five have
  // asked, for at most 10 seconds.
  constexpr int kFetchers = 5;
  std::string png = Png(64, 96);
  // Every reply waits until all fetchers have asked, so that they overlap.
  std::mutex mu;
  std::condition_variable cv;
  int asked = 0;
  HttpServer slow([&](const HttpRequest&) {
    std::unique_lock<std::mutex> lock(mu);
    ++asked;
    cv.notify_all();
    cv.wait_for(lock, 10s, [&] { return asked == kFetchers; });
    return Body(png);
  });
  std::string url = slow.URL("/c");
  // Filled with an error, so a slot no thread wrote fails the check below.
  std::vector<Result<std::string>> results(kFetchers, Unexpected(Error("not run")));
  {
    // The jthreads join at the end of this block, so every result is written after it.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kFetchers; ++i) {
      threads.emplace_back([&, i] { results[i] = Fetch("urn:1", url); });
    }
  }
  EXPECT_EQ(asked, kFetchers);
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, Path(dir_, "urn:1", url));
  }
  EXPECT_EQ(ReadFile(Path(dir_, "urn:1", url)), png);
  // One name only: the racing fetches leave no temporary files beside the cache file.
  EXPECT_EQ(Names(dir_), std::vector<std::string>{fs::path(Path(dir_, "urn:1", url)).filename()});
}

TEST_F(CoversTest, TidyRemovesLeftoversThenTheOldestCovers) {
  fs::create_directories(dir_);
  // Sets both access and modification times, so the test fixes the order Tidy sees.
  auto put = [&](const std::string& name, size_t size, time_t mtime) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << std::string(size, 'x');
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  put("000000000001.jpg", 100, 1000);
  put("000000000002.jpg", 100, 4000);
  put("000000000003.jpg", 100, 2000);
  put("000000000004.jpg", 100, 3000);
  put("000000000005.jpg.3f2a9c.part", 500, 5000);
  // Not the cache's: left alone, and not counted.
  put("notes.txt", 1000, 0);
  put("holiday.part", 1000, 0);
  fs::create_directory(dir_ + "/000000000006.jpg");

  // Four cache files of 100 bytes total 400. The .part leftover is removed and not counted, and
  // the folder with a cache name is not a regular file. With a budget of 250, oldest first:
  // removing 000000000001 (mtime 1000) leaves 300, and removing 000000000003 (2000) leaves 200,
  // which fits, so 2 and 4 stay.
  Tidy(dir_, 250);
  EXPECT_EQ(Names(dir_),
            (std::vector<std::string>{"000000000002.jpg", "000000000004.jpg", "000000000006.jpg",
                                      "holiday.part", "notes.txt"}));
  // A total of 200 already fits, since the test is total <= budget, so nothing more is removed.
  Tidy(dir_, 200);
  EXPECT_EQ(Names(dir_).size(), 5u);

  Tidy(root_ + "/none");  // a missing folder is no failure
}

}  // namespace
}  // namespace opds::covers
