// The program against a real calibre content server, as a user with a
// calibre library meets it. Run by scripts/interop-calibre.sh, which starts
// the servers (scripts/calibre-fixture.sh) and passes their addresses in the
// environment; not part of CTest.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "catalog/client.h"
#include "catalog/format.h"
#include "device/noop.h"
#include "library/name.h"
#include "net/http.h"
#include "testsupport/temp_dir.h"

// The spawned program inherits this process's environment.
extern char** environ;

namespace opds::app {
namespace {

using opds::testing::TempDir;

namespace fs = std::filesystem;

// An unset variable gives an empty string, which SetUp and the access-log test treat as no server
// set up.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Returns the file's bytes; a missing file gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// status stays -1, with empty output, when the program could not be spawned.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs the built program with stdin from /dev/null and stdout and stderr into files under scratch;
// O_TRUNC empties them each time, so an Outcome holds only its own run.
Outcome RunProgram(const std::vector<std::string>& args, const std::string& scratch) {
  std::string out_path = scratch + "/stdout", err_path = scratch + "/stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  std::vector<std::string> argv = {OPDS_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, cargs[0], &actions, nullptr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  Outcome o;
  if (rc != 0) return o;
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  // A signal death maps to 128 plus the signal number, as a shell reports it.
  o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  o.out = ReadFile(out_path);
  o.err = ReadFile(err_path);
  return o;
}

// Drops trailing newlines, then takes the text after the last newline; for "a\nb\n\n" that is "b",
// and one line without a newline comes back whole, since npos + 1 is 0.
std::string LastLine(const std::string& out) {
  std::string s = out;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s.substr(s.rfind('\n') + 1);
}

// Book files under a library folder, by their path below it.
std::set<std::string> BookFiles(const std::string& lib) {
  // Only the top level of each folder is listed; a missing folder adds nothing.
  std::set<std::string> out;
  for (const char* sub : {"books", "documents"}) {
    if (!fs::exists(lib + "/" + sub)) continue;
    for (const auto& e : fs::directory_iterator(lib + "/" + sub)) {
      out.insert(std::string(sub) + "/" + e.path().filename().string());
    }
  }
  return out;
}

// The six books of the fixture with a file, as the sync names them.
const std::set<std::string> kLibrary = {
    "documents/Ann Example - Tides.azw3",  // AZW3 over the EPUB of the same book
    "documents/Bea Sample - Orchard.mobi",
    "documents/Cal Test - Engines.pdf",
    "books/Dee First - Ledger.epub",
    "books/Eve Second - Ledger.epub",
    "books/Ph\xe1\xba\xa1m V\xc4\x83n - V\xc4\xa9nh Long.epub",
};

class Calibre : public ::testing::Test {
 protected:
  // All three servers must be given; a failed assertion here stops the test before its body runs.
  void SetUp() override {
    servers_ = {{"open", Env("CALIBRE_OPEN_URL")},
                {"basic", Env("CALIBRE_BASIC_URL")},
                {"digest", Env("CALIBRE_DIGEST_URL")}};
    for (const auto& [name, url] : servers_) {
      ASSERT_FALSE(url.empty()) << "no calibre server: run scripts/interop-calibre.sh";
    }
    user_ = Env("CALIBRE_USER");
    pass_ = Env("CALIBRE_PASS");
    dir_ = tmp_.path();
  }

  // The open server takes no login; the others get the user and password tied to that server's
  // address.
  http::Login Login(const std::string& server) {
    if (server == "open") return {};
    return http::Login(servers_[server], user_, pass_);
  }

  // The address of the catalog's "By Newest" feed, found from its root.
  std::string Newest(const std::string& server) {
    auto root = client_.Fetch(ctx_, servers_[server] + "/opds", Login(server));
    EXPECT_TRUE(root) << root.error().message();
    if (!root) return "";
    for (const auto& e : (*root)->Entries) {
      if (e.Title == "By Newest") return e.NavHref();
    }
    ADD_FAILURE() << "no By Newest entry";
    return "";
  }

  // Writes the feeds file, one "name|url" or "name|url|user:pass" line per feed, over any earlier
  // one, then runs a sync into lib; the output files in dir_ are overwritten too.
  Outcome Sync(const std::string& lib, const std::string& feeds) {
    std::string config = dir_ + "/feeds.conf";
    std::ofstream(config, std::ios::binary) << feeds;
    return RunProgram({"-local", lib, "-config", config}, dir_);
  }

  ContextPtr ctx_ = Context::Background();
  // One catalog client shared by the fixture's own fetches, with default HTTP options.
  catalog::Client client_{http::Options{}};
  std::map<std::string, std::string> servers_;
  TempDir tmp_{"opds-calibre"};
  std::string user_, pass_, dir_;
};

// Both feeds list the same six books, so the first run downloads six from the first feed and finds
// those six present in the second; the second run finds all twelve listings present.
TEST_F(Calibre, SyncFillsTheFolderOnceThenFindsEverythingPresent) {
  std::string lib = dir_ + "/lib";
  std::string newest = Newest("open");
  ASSERT_FALSE(newest.empty());
  // The newest feed and the titles feed list the same books.
  std::string feeds =
      "Newest|" + newest + "\nTitles|" + servers_["open"] + "/opds/navcatalog/4f7469746c65\n";
  Outcome first = Sync(lib, feeds);
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(LastLine(first.out), "done: 6 new, 6 already present, 0 failed") << first.out;
  EXPECT_EQ(BookFiles(lib), kLibrary) << first.out;

  Outcome second = Sync(lib, feeds);
  EXPECT_EQ(LastLine(second.out), "done: 0 new, 12 already present, 0 failed") << second.out;
  EXPECT_EQ(BookFiles(lib), kLibrary);

  // The browser's presence marks agree with the sync.
  device::Noop dev(lib);
  auto feed = client_.Fetch(ctx_, newest, {});
  ASSERT_TRUE(feed) << feed.error().message();
  int books = 0;
  for (const auto& e : (*feed)->Entries) {
    if (e.Kind != catalog::KindAcquisition) continue;
    ++books;
    EXPECT_TRUE(library::entryPresent(dev, {"Newest", newest}, e)) << e.Title;
  }
  EXPECT_EQ(books, 6);
}

// The root is a navigation feed, so the sync prints the catalogs it lists with their addresses and
// counts the feed as one failure.
TEST_F(Calibre, TheRootListsCatalogsToChooseFrom) {
  Outcome o = Sync(dir_ + "/lib", "Root|" + servers_["open"] + "/opds\n");
  EXPECT_NE(o.out.find("  this feed lists catalogs, not books; give one of these addresses in the "
                       "feeds file:\n    By Newest: " +
                       servers_["open"] + "/opds/navcatalog/4f6e6577657374"),
            std::string::npos)
      << o.out;
  EXPECT_EQ(LastLine(o.out), "done: 0 new, 0 already present, 1 failed");
}

TEST_F(Calibre, BasicAndDigestLoginsReachFeedsBooksAndCovers) {
  for (const char* server : {"basic", "digest"}) {
    SCOPED_TRACE(server);
    std::string lib = dir_ + "/lib-" + server;
    std::string newest = Newest(server);
    ASSERT_FALSE(newest.empty());
    // A fresh library per server, so all six books are new.
    Outcome o = Sync(lib, std::string("Home|") + newest + "|" + user_ + ":" + pass_ + "\n");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(LastLine(o.out), "done: 6 new, 0 already present, 0 failed") << o.out;
    EXPECT_EQ(BookFiles(lib), kLibrary);

    // A cover through a client of its own, as the browser's cover cache
    // fetches them.
    auto feed = client_.Fetch(ctx_, newest, Login(server));
    ASSERT_TRUE(feed) << feed.error().message();
    std::string thumb;
    for (const auto& e : (*feed)->Entries) {
      for (const auto& l : e.Links) {
        if (e.Title == "Tides" && l.Rel == "http://opds-spec.org/image/thumbnail") thumb = l.Href;
      }
    }
    ASSERT_FALSE(thumb.empty());
    // A separate client, given the server's login, fetches one thumbnail, as the cover cache
    // would.
    http::Client covers(http::Options{});
    http::Request req;
    req.url = thumb;
    req.login = http::Login(servers_[server], user_, pass_);
    int status = 0;
    std::string type, body;
    auto got = covers.Get(
        ctx_, req,
        [&](const http::Response& r) -> Status {
          status = r.status;
          type = r.Header("Content-Type");
          return Ok();
        },
        [&](std::string_view chunk) -> Result<bool> {
          body.append(chunk);
          return true;
        });
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(status, 200);
    // rfind from position 0 can match only at the start, so this checks the type begins with
    // "image/".
    EXPECT_EQ(type.rfind("image/", 0), 0u) << type;
    EXPECT_GT(body.size(), 100u);

    // A wrong password says what the server takes.
    Outcome bad = Sync(lib, std::string("Home|") + newest + "|" + user_ + ":wrong\n");
    std::string offers = std::string("(login refused; the server offers ") +
                         (std::string(server) == "basic" ? "Basic" : "Digest") + ")";
    EXPECT_NE(bad.out.find(offers), std::string::npos) << bad.out;
  }
}

TEST_F(Calibre, SearchFindsBooksAndAnEmptySearchHasNoResults) {
  // The open server and the Digest one; the search template comes from the root's search link,
  // fetched with the same login.
  for (const char* server : {"open", "digest"}) {
    SCOPED_TRACE(server);
    auto root = client_.Fetch(ctx_, servers_[server] + "/opds", Login(server));
    ASSERT_TRUE(root) << root.error().message();
    ASSERT_FALSE((*root)->SearchHref.empty());
    auto tmpl =
        client_.SearchTemplate(ctx_, (*root)->SearchHref, (*root)->SearchType, Login(server));
    ASSERT_TRUE(tmpl) << tmpl.error().message();

    struct Case {
      const char* query;
      std::set<std::string> titles;
    } cases[] = {
        {"Tides", {"Tides"}},
        {"ledger", {"Ledger"}},
        {"V\xc4\xa9nh", {"V\xc4\xa9nh Long"}},
        {"no such book anywhere", {}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.query);
      auto found = client_.Search(ctx_, *tmpl, c.query, Login(server));
      ASSERT_TRUE(found) << found.error().message();
      std::set<std::string> titles;
      for (const auto& e : (*found)->Entries) titles.insert(e.Title);
      EXPECT_EQ(titles, c.titles);
    }
  }
}

// The statuses of the GET requests logged after `offset` bytes of calibre's
// access log: the number after the quoted request line, wherever the line
// puts it.
std::vector<int> LoggedStatuses(const std::string& log, size_t offset) {
  // Only the part of the log after offset counts; an offset past the end gives no statuses.
  std::string text = ReadFile(log);
  std::vector<int> out;
  std::istringstream lines(text.size() > offset ? text.substr(offset) : "");
  for (std::string line; std::getline(lines, line);) {
    size_t start = line.find("\"GET ");
    if (start == std::string::npos) continue;
    // The first quote after the opening one closes the request line; atoi skips the spaces after
    // it and reads the status, and a line where no status follows yields 0, which the range check
    // drops.
    size_t end = line.find('"', start + 1);
    if (end == std::string::npos) continue;
    int status = std::atoi(line.c_str() + end + 1);
    if (status >= 100 && status < 600) out.push_back(status);
  }
  return out;
}

// The server may write its log after it answered: waits (bounded) until
// `want` requests are logged; what is logged by then.
std::vector<int> AwaitLoggedStatuses(const std::string& log, size_t offset, size_t want) {
  std::vector<int> got = LoggedStatuses(log, offset);
  // Polls up to 100 times, 100 ms apart, about ten seconds, and may return fewer than want.
  for (int i = 0; i < 100 && got.size() < want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    got = LoggedStatuses(log, offset);
  }
  return got;
}

TEST_F(Calibre, DigestCostsOneRefusalPerRun) {
  const std::string log = Env("CALIBRE_DIGEST_ACCESS_LOG");
  ASSERT_FALSE(log.empty()) << "no access log: run scripts/interop-calibre.sh";
  std::string newest = Newest("digest");
  ASSERT_FALSE(newest.empty());
  // Taking the log's size before the run confines the count to this sync's requests.
  const size_t before = ReadFile(log).size();
  Outcome o = Sync(dir_ + "/lib", "Home|" + newest + "|" + user_ + ":" + pass_ + "\n");
  EXPECT_EQ(LastLine(o.out), "done: 6 new, 0 already present, 0 failed") << o.out;
  // The feed page and the six books at least.
  std::vector<int> statuses = AwaitLoggedStatuses(log, before, 7);
  if (statuses.empty()) GTEST_SKIP() << "calibre's access log names no request this test can read";
  int refusals = 0;
  // Each 401 answer counts as one refusal.
  for (int s : statuses) refusals += s == 401;
  std::printf("calibre Digest sync: %zu requests for 6 books (%.2f per book), %d answered 401\n",
              statuses.size(), static_cast<double>(statuses.size()) / 6, refusals);
  RecordProperty("requests", static_cast<int>(statuses.size()));
  RecordProperty("refusals_401", refusals);
  // The first request learns the challenge; every later one answers it.
  EXPECT_EQ(refusals, 1);
  // The feed page and the six books, plus the first request's Basic try
  // and challenge.
  EXPECT_LE(statuses.size(), 9u);
}

}  // namespace
}  // namespace opds::app
