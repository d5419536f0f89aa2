// The program end to end: the built binary, run as a user would, against a
// catalog served on 127.0.0.1, writing into a temporary folder.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/http_server.h"
#include "testsupport/temp_dir.h"

extern char** environ;

namespace opds::app {
namespace {

using opds::testing::TempDir;

namespace fs = std::filesystem;
using testing::FileRoutes;
using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpServer;
using testing::ServedFile;

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The command line that starts the program: through the emulator of a
// cross build when there is one.
std::vector<std::string> ProgramCommand() {
  std::vector<std::string> cmd;
  std::string emulator = OPDS_EMULATOR;
  size_t start = 0;
  while (!emulator.empty() && start <= emulator.size()) {
    size_t end = emulator.find(';', start);
    if (end == std::string::npos) end = emulator.size();
    if (end > start) cmd.push_back(emulator.substr(start, end - start));
    start = end + 1;
  }
  cmd.push_back(OPDS_BINARY);
  return cmd;
}

// Runs the program with args; `during` (if set) runs while it is alive and
// gets its pid.
Outcome RunProgram(const std::vector<std::string>& args, const std::string& scratch,
                   const std::function<void(pid_t)>& during = nullptr) {
  std::string out_path = scratch + "/stdout", err_path = scratch + "/stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  std::vector<std::string> argv = ProgramCommand();
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, cargs[0], &actions, nullptr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  Outcome o;
  if (rc != 0) return o;
  if (during) during(pid);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  o.out = ReadFile(out_path);
  o.err = ReadFile(err_path);
  return o;
}

// Waits until pred holds (checked every 10 ms, at most 20 s).
bool WaitFor(const std::function<bool()>& pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string Book(int n, size_t size) {
  std::string s;
  s.reserve(size);
  for (size_t i = 0; i < size; ++i)
    s += static_cast<char>('a' + (i * 7 + static_cast<size_t>(n)) % 26);
  return s;
}

// A catalog: feeds by path, books by path; per-path hooks can replace the
// file server's answer.
class Catalog {
 public:
  Catalog() : server_([this](const HttpRequest& r) { return Serve(r); }) {}

  std::string URL(const std::string& path) const { return server_.URL(path); }
  HttpServer& server() { return server_; }

  void Feed(const std::string& path, const std::string& xml) {
    files_.Set(path, {xml, "application/atom+xml", "", ""});
  }
  void File(const std::string& path, const std::string& content, const std::string& type,
            const std::string& etag = "\"v1\"") {
    files_.Set(path, {content, type, etag, "Mon, 01 Jan 2024 00:00:00 GMT"});
  }
  void Hook(const std::string& path,
            std::function<std::optional<HttpReply>(const HttpRequest&)> fn) {
    std::lock_guard lock(mu_);
    hooks_[path] = std::move(fn);
  }
  void Unhook(const std::string& path) {
    std::lock_guard lock(mu_);
    hooks_.erase(path);
  }
  int Hits(const std::string& path) const {
    int n = 0;
    for (const auto& r : server_.Requests()) n += r.Path() == path;
    return n;
  }

 private:
  HttpReply Serve(const HttpRequest& r) {
    std::function<std::optional<HttpReply>(const HttpRequest&)> hook;
    {
      std::lock_guard lock(mu_);
      auto it = hooks_.find(r.Path());
      if (it != hooks_.end()) hook = it->second;
    }
    if (hook) {
      if (auto reply = hook(r)) return *reply;
    }
    return files_.Serve(r);
  }

  FileRoutes files_;
  std::mutex mu_;
  std::map<std::string, std::function<std::optional<HttpReply>(const HttpRequest&)>> hooks_;
  HttpServer server_;  // last: stops before the routes go
};

std::string Entry(const std::string& title, const std::string& href, const std::string& type,
                  int64_t length, const std::string& author = "", const std::string& id = "") {
  std::string xml = "<entry><title>" + title + "</title>";
  if (!id.empty()) xml += "<id>" + id + "</id>";
  if (!author.empty()) xml += "<author><name>" + author + "</name></author>";
  xml +=
      "<link rel=\"http://opds-spec.org/acquisition\" href=\"" + href + "\" type=\"" + type + "\"";
  if (length > 0) xml += " length=\"" + std::to_string(length) + "\"";
  return xml + "/></entry>";
}

std::string FeedXML(const std::string& entries, const std::string& next = "") {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<feed "
      "xmlns=\"http://www.w3.org/2005/Atom\"><title>T</title>";
  if (!next.empty())
    xml += "<link rel=\"next\" href=\"" + next + "\" type=\"application/atom+xml\"/>";
  return xml + entries + "</feed>";
}

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    lib_ = dir_ + "/lib";
  }

  std::string WriteConfig(const std::string& text) {
    std::string path = dir_ + "/feeds.conf";
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  Outcome Sync(const std::string& config, std::vector<std::string> extra = {},
               const std::function<void(pid_t)>& during = nullptr) {
    std::vector<std::string> args = {"-local", lib_, "-config", config};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunProgram(args, dir_, during);
  }

  TempDir tmp_{"opds-program"};
  std::string dir_, lib_;
};

TEST_F(Program, VersionWinsOverEverythingElse) {
  Outcome o = RunProgram({"-browse", "-config", "/nonexistent", "--version", "-limit=3"}, dir_);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, OPDS_VERSION "\n");
  EXPECT_EQ(o.err, "");
}

TEST_F(Program, MalformedCommandLinesExitTwoNamingTheFlag) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  } cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"-version", "-limit"}, "flag needs an argument: -limit"},
      {{"-limit", "many", "-version"}, "invalid value \"many\" for flag -limit: parse error"},
      {{"-dry-run=maybe"}, "invalid boolean value \"maybe\" for -dry-run: parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_line);
    Outcome o = RunProgram(c.args, dir_);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err.substr(0, o.err.find('\n')), c.first_line);
    EXPECT_NE(o.err.find("Usage of opds"), std::string::npos);
  }
  Outcome help = RunProgram({"-help"}, dir_);
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.err.find("-dry-run"), std::string::npos);
}

TEST_F(Program, BadFeedsFilesFailWithOneLineAndTouchNothing) {
  std::string conf = dir_ + "/feeds.conf";
  struct Case {
    std::string name, content, want;
  } cases[] = {
      {"bad line", "A|http://x\nB|\n", "error: line 2: empty url\n"},
      {"empty", "# nothing yet\n", "error: no feeds configured in " + conf + "\n"},
      {"binary", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16),
       "error: line 1: expected name|url or lang=en\n"},
      {"long line", "A|http://x/" + std::string(70000, 'a') + "\n",
       "error: read config: line 1: longer than 65536 bytes\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Sync(WriteConfig(c.content));
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, c.want);
    EXPECT_EQ(o.out, "");
    EXPECT_FALSE(fs::exists(lib_));
  }
  Outcome missing = Sync(dir_ + "/none.conf");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "error: open config: open " + dir_ + "/none.conf: no such file or directory\n");
  Outcome folder = Sync(dir_);
  EXPECT_EQ(folder.err, "error: read config: read " + dir_ + ": is a directory\n");
}

// Three pages of books, a navigation entry, and a second source.
class SyncProgram : public Program {
 protected:
  void SetUp() override {
    Program::SetUp();
    for (int i = 1; i <= 5; ++i) books_[i] = Book(i, 20000 + 1000 * static_cast<size_t>(i));
    cat_.Feed(
        "/root.xml",
        FeedXML("<entry><title>More</title><link rel=\"subsection\" href=\"/more.xml\" "
                "type=\"application/atom+xml;profile=opds-catalog;kind=navigation\"/></entry>" +
                    Entry("Emma", "/b/1.epub", "application/epub+zip", 21000, "Jane Austen") +
                    Entry("Walden", "b/2.pdf", "application/pdf", 0, "", "urn:walden"),
                "page2.xml"));
    cat_.Feed("/page2.xml",
              FeedXML(Entry("Ulysses", "/b/3.mobi", "application/x-mobipocket-ebook", 23000),
                      "/page3.xml"));
    cat_.Feed("/page3.xml", FeedXML(Entry("Dracula", "/b/4.txt", "text/plain", 24000)));
    cat_.Feed("/other.xml", FeedXML(Entry("Beowulf", "/b/5.epub", "application/epub+zip", 25000)));
    cat_.File("/b/1.epub", books_[1], "application/epub+zip");
    cat_.File("/b/2.pdf", books_[2], "application/pdf");
    cat_.File("/b/3.mobi", books_[3], "application/x-mobipocket-ebook");
    cat_.File("/b/4.txt", books_[4], "text/plain");
    cat_.File("/b/5.epub", books_[5], "application/epub+zip");
    config_ =
        WriteConfig("Main|" + cat_.URL("/root.xml") + "\nOther | " + cat_.URL("/other.xml") + "\n");
  }

  std::string Books(const std::string& name) { return ReadFile(lib_ + "/books/" + name); }
  std::string Docs(const std::string& name) { return ReadFile(lib_ + "/documents/" + name); }

  Catalog cat_;
  std::map<int, std::string> books_;
  std::string config_;
};

TEST_F(SyncProgram, FetchesEveryPageThenFindsEverythingPresent) {
  Outcome first = Sync(config_);
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(first.out, "opds " OPDS_VERSION
                       " - 2 feed(s)\n"
                       "== Main\n"
                       "  Emma [epub]\n"
                       "  Walden [pdf]\n"
                       "  Ulysses [mobi]\n"
                       "  Dracula [txt]\n"
                       "== Other\n"
                       "  Beowulf [epub]\n"
                       "done: 5 new, 0 already present, 0 failed\n");
  EXPECT_EQ(Books("Jane Austen - Emma.epub"), books_[1]);
  bool walden = false;
  for (const auto& e : fs::directory_iterator(lib_ + "/documents")) {
    std::string name = e.path().filename();
    if (name.rfind("Walden [", 0) == 0) walden = ReadFile(e.path()) == books_[2];
    EXPECT_EQ(name.find(".part"), std::string::npos) << name;
  }
  EXPECT_TRUE(walden);
  EXPECT_EQ(Docs("Ulysses.mobi"), books_[3]);
  EXPECT_EQ(Docs("Dracula.txt"), books_[4]);
  EXPECT_EQ(Books("Beowulf.epub"), books_[5]);
  EXPECT_EQ(cat_.Hits("/more.xml"), 0);  // navigation entries are not followed

  Outcome second = Sync(config_);
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out,
            "opds " OPDS_VERSION
            " - 2 feed(s)\n== Main\n== Other\ndone: 0 new, 5 already present, 0 failed\n");
}

TEST_F(SyncProgram, LimitStopsAndLaterSourcesStaySilent) {
  Outcome o = Sync(config_, {"-limit", "2"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "opds " OPDS_VERSION
                   " - 2 feed(s)\n== Main\n  Emma [epub]\n  Walden [pdf]\n"
                   "done: 2 new, 0 already present, 0 failed (stopped at -limit 2)\n");
  EXPECT_EQ(cat_.Hits("/page2.xml"), 0);

  // Exactly as many new books as the limit: the tail is printed too.
  Outcome rest = Sync(config_, {"-limit=3"});
  EXPECT_EQ(rest.out,
            "opds " OPDS_VERSION
            " - 2 feed(s)\n== Main\n  Ulysses [mobi]\n  Dracula [txt]\n== Other\n  Beowulf [epub]\n"
            "done: 3 new, 2 already present, 0 failed (stopped at -limit 3)\n");

  Outcome unlimited = Sync(config_, {"-limit", "-3"});
  EXPECT_EQ(unlimited.out.substr(unlimited.out.rfind("done:")),
            "done: 0 new, 5 already present, 0 failed\n");
}

TEST_F(SyncProgram, DryRunCountsWithoutDownloading) {
  Outcome o = Sync(config_, {"-dry-run", "-limit", "4"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out,
            "opds " OPDS_VERSION
            " - 2 feed(s)\n== Main\n  would fetch: Emma [epub]\n  would fetch: Walden [pdf]\n"
            "  would fetch: Ulysses [mobi]\n  would fetch: Dracula [txt]\n"
            "done: 4 new, 0 already present, 0 failed (stopped at -limit 4)\n");
  EXPECT_EQ(cat_.Hits("/b/1.epub"), 0);
  EXPECT_TRUE(fs::is_empty(lib_ + "/books"));  // folders made, nothing written
}

TEST_F(SyncProgram, FailuresAreCountedAndTheSyncGoesOn) {
  cat_.Hook("/page2.xml", [](const HttpRequest&) {
    HttpReply r;
    r.status = 500;
    return std::optional<HttpReply>(r);
  });
  cat_.Hook("/b/1.epub", [](const HttpRequest&) {
    HttpReply r;
    r.status = 200;
    r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    r.body = "<html><body>Please log in</body></html>";
    return std::optional<HttpReply>(r);
  });
  cat_.Feed("/other.xml", "<feed><title>broken");
  Outcome o = Sync(config_);
  EXPECT_EQ(o.status, 0);
  std::string u = cat_.URL("");
  EXPECT_EQ(o.out, "opds " OPDS_VERSION
                   " - 2 feed(s)\n== Main\n"
                   "  Emma [epub]\n"
                   "    failed: download " +
                       u +
                       "/b/1.epub: server sent an HTML page (200 OK) instead of the book\n"
                       "  Walden [pdf]\n"
                       "  fetch failed: fetch " +
                       u +
                       "/page2.xml: 500 Internal Server Error\n"
                       "== Other\n"
                       "  fetch failed: parse opds feed: line 1, column 20: no element found\n"
                       "done: 1 new, 0 already present, 3 failed\n")
      << o.out;
  EXPECT_FALSE(fs::exists(lib_ + "/books/Jane Austen - Emma.epub"));
  EXPECT_FALSE(fs::exists(lib_ + "/books/Jane Austen - Emma.epub.part"));
}

// A book whose bytes all arrived but that cannot take its name (a folder
// appeared there meanwhile) is a failure with its title, counted once; the
// books after it are fetched as usual.
TEST_F(SyncProgram, ABookThatCannotTakeItsNameFailsWithItsTitle) {
  const std::string dest = lib_ + "/books/Jane Austen - Emma.epub";
  // The server's thread runs the hook: it keeps its own copy of the name.
  cat_.Hook("/b/1.epub", [dest](const HttpRequest&) -> std::optional<HttpReply> {
    fs::create_directories(dest + "/in the way");
    return std::nullopt;
  });
  Outcome o = Sync(config_);
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.out.find("  Emma: rename " + dest + ".part: "), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("done: 4 new, 0 already present, 1 failed\n"), std::string::npos) << o.out;
  EXPECT_TRUE(fs::is_directory(dest));
  EXPECT_EQ(ReadFile(dest + ".part"), books_[1]);
  EXPECT_EQ(Books("Beowulf.epub"), books_[5]);
}

TEST_F(SyncProgram, RequestsToAServerStartTheRequestGapApart) {
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> starts;
  for (const char* path : {"/page3.xml", "/b/4.txt", "/other.xml", "/b/5.epub"}) {
    cat_.Hook(path, [&](const HttpRequest&) {
      std::lock_guard lock(mu);
      starts.push_back(std::chrono::steady_clock::now());
      return std::optional<HttpReply>();
    });
  }
  Outcome o = Sync(WriteConfig("request-gap = 300\nThird|" + cat_.URL("/page3.xml") + "\nOther|" +
                               cat_.URL("/other.xml") + "\n"));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(o.out.ends_with("done: 2 new, 0 already present, 0 failed\n")) << o.out;
  std::lock_guard lock(mu);  // the server's threads wrote them
  ASSERT_EQ(starts.size(), 4u);
  for (size_t i = 1; i < starts.size(); ++i)
    EXPECT_GE(starts[i] - starts[i - 1], std::chrono::milliseconds(300)) << i;
}

TEST_F(SyncProgram, ARefusedBookIsAskedAgainAfterThePauseTheServerNames) {
  int asked = 0;
  cat_.Hook("/b/5.epub", [&](const HttpRequest&) -> std::optional<HttpReply> {
    if (asked++ > 0) return std::nullopt;
    HttpReply r;
    r.status = 429;
    r.headers = {{"Retry-After", "0"}};
    return r;
  });
  Outcome o = Sync(WriteConfig("Other|" + cat_.URL("/other.xml") + "\n"));
  EXPECT_EQ(o.out, "opds " OPDS_VERSION
                   " - 1 feed(s)\n== Other\n  Beowulf [epub]\n  http://127.0.0.1:" +
                       std::to_string(cat_.server().port()) +
                       ": the server asks to wait 0 s\ndone: 1 new, 0 already present, 0 failed\n");
  EXPECT_EQ(Books("Beowulf.epub"), books_[5]);
}

TEST_F(SyncProgram, PresenceIsByNameAndStatedSize) {
  fs::create_directories(lib_ + "/books");
  // A different book under the same name (wrong size) must not count.
  std::ofstream(lib_ + "/books/Jane Austen - Emma.epub") << "an older, shorter file";
  std::ofstream(lib_ + "/books/Beowulf.epub") << books_[5];
  Outcome o = Sync(config_, {"-limit", "1"});
  EXPECT_EQ(
      o.out.substr(o.out.find("== Main")),
      "== Main\n  Emma [epub]\ndone: 1 new, 0 already present, 0 failed (stopped at -limit 1)\n");
  EXPECT_EQ(Books("Jane Austen - Emma (2).epub"), books_[1]);
  EXPECT_EQ(Books("Jane Austen - Emma.epub"), "an older, shorter file");
}

// A transfer cut by the user resumes on the next run to the same bytes.
TEST_F(SyncProgram, InterruptedSyncResumesToAnIdenticalBook) {
  for (int sig : {SIGINT, SIGKILL}) {
    SCOPED_TRACE(sig);
    fs::remove_all(lib_);
    std::atomic<bool> stalled{false};
    cat_.Hook("/b/1.epub", [&](const HttpRequest& r) -> std::optional<HttpReply> {
      if (!r.Header("Range").empty()) return std::nullopt;
      HttpReply reply;
      reply.headers = {{"Content-Type", "application/epub+zip"}, {"ETag", "\"v1\""}};
      reply.body = books_[1];
      reply.cut_after = 8000;
      reply.stall = true;
      stalled = true;
      return reply;
    });
    std::string part = lib_ + "/books/Jane Austen - Emma.epub.part";
    Outcome cut = Sync(config_, {}, [&](pid_t pid) {
      ASSERT_TRUE(WaitFor(
          [&] { return stalled.load() && fs::exists(part) && fs::file_size(part) == 8000; }));
      kill(pid, sig);
    });
    cat_.server().ReleaseStalls();
    if (sig == SIGINT) {
      EXPECT_EQ(cut.status, 0);
      EXPECT_NE(cut.out.find("    failed: download " + cat_.URL("/b/1.epub") + ": "),
                std::string::npos)
          << cut.out;
      // Everything after the interrupt fails at once and is counted; the
      // summary is still printed.
      EXPECT_EQ(cut.out.substr(cut.out.find("  Walden")),
                "  Walden [pdf]\n    failed: download " + cat_.URL("/b/2.pdf") +
                    ": context canceled\n"
                    "  fetch failed: fetch " +
                    cat_.URL("/page2.xml") +
                    ": context canceled\n"
                    "== Other\n  fetch failed: fetch " +
                    cat_.URL("/other.xml") +
                    ": context canceled\n"
                    "done: 0 new, 0 already present, 4 failed\n");
    } else {
      EXPECT_EQ(cut.status, 128 + SIGKILL);
    }
    EXPECT_EQ(fs::file_size(part), 8000u);
    EXPECT_EQ(ReadFile(part + ".meta"), "\"v1\"\n" + cat_.URL("/b/1.epub") + "\n");
    EXPECT_FALSE(fs::exists(lib_ + "/books/Jane Austen - Emma.epub"));

    cat_.Unhook("/b/1.epub");
    Outcome resumed = Sync(config_, {"-limit", "1"});
    EXPECT_EQ(resumed.status, 0);
    EXPECT_EQ(Books("Jane Austen - Emma.epub"), books_[1]);
    EXPECT_FALSE(fs::exists(part));
    EXPECT_FALSE(fs::exists(part + ".meta"));
    bool ranged = false;
    for (const auto& r : cat_.server().Requests()) {
      if (r.Path() == "/b/1.epub" && r.Header("Range") == "bytes=8000-")
        ranged = r.Header("If-Range") == "\"v1\"";
    }
    EXPECT_TRUE(ranged);
  }
}

TEST_F(SyncProgram, CatalogLoginGoesToTheCatalogsOwnServerOnly) {
  HttpServer elsewhere([&](const HttpRequest&) {
    HttpReply r;
    r.body = books_[5];
    return r;
  });
  cat_.Feed("/other.xml",
            FeedXML(Entry("Beowulf", elsewhere.URL("/b/5.epub"), "application/epub+zip", 25000)));
  std::string config = WriteConfig("Other|" + cat_.URL("/other.xml") + "|reader:s3cret\nMain|" +
                                   cat_.URL("/root.xml") + "|reader:s3cret\n");
  Outcome o = Sync(config, {"-limit", "2"});
  EXPECT_EQ(o.status, 0) << o.err;
  std::string basic = "Basic cmVhZGVyOnMzY3JldA==";
  for (const auto& r : cat_.server().Requests())
    EXPECT_EQ(r.Header("Authorization"), basic) << r.target;
  ASSERT_EQ(elsewhere.Requests().size(), 1u);
  EXPECT_EQ(elsewhere.Requests()[0].Header("Authorization"), "");
  EXPECT_EQ(Books("Beowulf.epub"), books_[5]);
}

// Servers that rewrite a book's metadata as they serve it, or round its
// length: every stated length but the exact one misses the file's size,
// and the second sync must still find every book present.
TEST_F(Program, BooksWhoseSizeMissesTheStatedLengthAreFetchedOnce) {
  Catalog cat;
  struct Case {
    const char* title;
    int64_t stated;
    size_t served;
  } cases[] = {
      {"Exact", 3000, 3000},   {"Over", 3000, 3151},  {"Under", 3000, 2990},
      {"Rounded", 4096, 3500}, {"Unstated", 0, 1234},
  };
  std::string entries;
  for (const auto& c : cases) {
    std::string path = std::string("/get/epub/") + c.title;
    cat.File(path, Book(static_cast<int>(c.served), c.served), "application/epub+zip");
    entries += Entry(c.title, path, "application/epub+zip", c.stated, "A. Writer",
                     std::string("urn:") + c.title);
  }
  // Two different books under one name, both rewritten as served.
  cat.File("/get/epub/twin1", Book(1, 2100), "application/epub+zip");
  cat.File("/get/epub/twin2", Book(2, 2200), "application/epub+zip");
  entries += Entry("Twin", "/get/epub/twin1", "application/epub+zip", 2000, "B. Writer", "urn:t1");
  entries += Entry("Twin", "/get/epub/twin2", "application/epub+zip", 2000, "B. Writer", "urn:t2");
  cat.Feed("/newest.xml", FeedXML(entries));
  // The same books again through another feed of the catalog, with other
  // stated lengths.
  std::string by_author;
  for (const auto& c : cases) {
    by_author +=
        Entry(c.title, std::string("/get/epub/") + c.title, "application/epub+zip",
              c.stated > 0 ? c.stated + 10 : 0, "A. Writer", std::string("urn:") + c.title);
  }
  cat.Feed("/author.xml", FeedXML(by_author));
  std::string config =
      WriteConfig("Newest|" + cat.URL("/newest.xml") + "\nAuthor|" + cat.URL("/author.xml") + "\n");

  Outcome first = Sync(config);
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out.substr(first.out.rfind("done:")),
            "done: 7 new, 5 already present, 0 failed\n")
      << first.out;
  Outcome second = Sync(config);
  EXPECT_EQ(second.out.substr(second.out.find("== Newest")),
            "== Newest\n== Author\ndone: 0 new, 12 already present, 0 failed\n");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(lib_ + "/books"))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"A. Writer - Exact.epub", "A. Writer - Over.epub",
                                      "A. Writer - Rounded.epub", "A. Writer - Under.epub",
                                      "A. Writer - Unstated [22e74f].epub",
                                      "B. Writer - Twin (2).epub", "B. Writer - Twin.epub"}));
  // The record lives outside the library folders.
  EXPECT_TRUE(fs::exists(lib_ + "/.opds/downloads.tsv"));
}

TEST_F(Program, ShopLoanSampleDescriptionAndIndirectLinksAreSkippedWithAReason) {
  Catalog cat;
  const std::string acq = "http://opds-spec.org/acquisition";
  auto entry = [&](const std::string& title,
                   const std::vector<std::pair<std::string, std::string>>& links) {
    std::string xml = "<entry><title>" + title + "</title>";
    for (const auto& [rel, type] : links) {
      xml += "<link rel=\"" + rel + "\" href=\"/x/" + title + "\" type=\"" + type + "\"/>";
    }
    return xml + "</entry>";
  };
  cat.Feed("/shop.xml",
           FeedXML(entry("Bought", {{acq + "/buy", "application/epub+zip"}}) +
                   entry("Lent", {{acq + "/borrow", "application/epub+zip"},
                                  {acq + "/subscribe", "application/epub+zip"}}) +
                   entry("Tasted", {{acq + "/sample", "application/epub+zip"},
                                    {acq + "/preview", "application/epub+zip"}}) +
                   entry("Page", {{acq + "/open-access", "text/html"}}) +
                   entry("Mirror", {{acq + "/open-access", "application/metalink4+xml"}}) +
                   "<entry><title>Wrapped</title><link rel=\"" + acq +
                   "\" href=\"/x/Wrapped\" type=\"application/octet-stream\">"
                   "<opds:indirectAcquisition xmlns:opds=\"http://opds-spec.org/2010/"
                   "catalog\" type=\"application/epub+zip\"/></link></entry>" +
                   entry("Free", {{acq + "/sample", "application/x-mobipocket-ebook"},
                                  {acq + "/open-access", "application/epub+zip"}})));
  cat.File("/x/Free", Book(1, 500), "application/epub+zip");
  Outcome o = Sync(WriteConfig("Shop|" + cat.URL("/shop.xml") + "\n"));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out.substr(o.out.find("== Shop")),
            "== Shop\n"
            "  Bought: skipped, no book file offered (only buy)\n"
            "  Lent: skipped, no book file offered (only borrow, subscribe)\n"
            "  Tasted: skipped, no book file offered (only sample, preview)\n"
            "  Page: skipped, no book file offered (only web page)\n"
            "  Mirror: skipped, no book file offered (only metalink)\n"
            "  Wrapped: skipped, no book file offered (only indirect acquisition)\n"
            "  Free [epub]\n"
            "done: 1 new, 0 already present, 0 failed, 6 skipped\n");
  EXPECT_EQ(cat.Hits("/x/Bought") + cat.Hits("/x/Page") + cat.Hits("/x/Tasted") +
                cat.Hits("/x/Mirror") + cat.Hits("/x/Wrapped"),
            0);
}

TEST_F(Program, PageBoundsLoopsNavigationAndJsonFeedsAreReported) {
  Catalog cat;
  for (int i = 1; i <= 4; ++i) {
    std::string n = std::to_string(i);
    cat.Feed("/p" + n + ".xml",
             FeedXML(Entry("Book " + n, "/b/" + n + ".pdf", "application/pdf", 100),
                     "/p" + std::to_string(i + 1) + ".xml"));
    cat.File("/b/" + n + ".pdf", Book(i, 100), "application/pdf");
  }
  cat.Feed("/loop.xml", FeedXML(Entry("Book 1", "/b/1.pdf", "application/pdf", 100), "/loop.xml"));
  cat.Feed("/opds",
           FeedXML("<entry><title>By Newest</title><link href=\"/opds/new\" "
                   "type=\"application/atom+xml;type=feed;profile=opds-catalog\"/></entry>"
                   "<entry><title>By Title</title><link href=\"/opds/title\" "
                   "type=\"application/atom+xml;type=feed;profile=opds-catalog\"/></entry>"));
  cat.Hook("/v2.json", [](const HttpRequest&) {
    HttpReply r;
    r.headers = {{"Content-Type", "application/opds+json"}};
    r.body = "{\"metadata\":{\"title\":\"Books\"},\"publications\":[]}";
    return std::optional<HttpReply>(r);
  });
  std::string config =
      WriteConfig("sync-pages = 2\nPaged|" + cat.URL("/p1.xml") + "\nLoop|" + cat.URL("/loop.xml") +
                  "\nRoot|" + cat.URL("/opds") + "\nTwo|" + cat.URL("/v2.json") + "\n");
  Outcome o = Sync(config);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(
      o.out.substr(o.out.find("== Paged")),
      "== Paged\n  Book 1 [pdf]\n  Book 2 [pdf]\n"
      "  stopped after 2 pages; the catalog has more (raise sync-pages in the feeds file)\n"
      "== Loop\n"
      "== Root\n"
      "  this feed lists catalogs, not books; give one of these addresses in the feeds file:\n"
      "    By Newest: " +
          cat.URL("/opds/new") +
          "\n"
          "    By Title: " +
          cat.URL("/opds/title") +
          "\n"
          "== Two\n"
          "  fetch failed: parse opds feed: this is an OPDS 2 feed (JSON), which this program does "
          "not "
          "read; use the catalog's OPDS 1 (Atom XML) address\n"
          "done: 2 new, 1 already present, 2 failed\n");
  EXPECT_EQ(cat.Hits("/p3.xml"), 0);
  EXPECT_EQ(cat.Hits("/loop.xml"), 1);
}

// A next page on another server gets no login, and neither do the books
// hosted there; books on the catalog's own server keep it.
TEST_F(SyncProgram, LoginDoesNotFollowANextPageToAnotherServer) {
  Catalog away;
  away.Feed("/page2.xml",
            FeedXML(Entry("Ulysses", "/b/3.mobi", "application/x-mobipocket-ebook", 23000) +
                    Entry("Dracula", cat_.URL("/b/4.txt"), "text/plain", 24000)));
  away.File("/b/3.mobi", books_[3], "application/x-mobipocket-ebook");
  cat_.Feed("/root.xml",
            FeedXML(Entry("Emma", "/b/1.epub", "application/epub+zip", 21000, "Jane Austen"),
                    away.URL("/page2.xml")));
  std::string config = WriteConfig("Main|" + cat_.URL("/root.xml") + "|reader:s3cret\n");
  Outcome o = Sync(config);
  EXPECT_EQ(o.out.substr(o.out.find("done:")), "done: 3 new, 0 already present, 0 failed\n")
      << o.out;
  EXPECT_EQ(away.Hits("/page2.xml"), 1);
  for (const auto& r : away.server().Requests())
    EXPECT_EQ(r.Header("Authorization"), "") << r.target;
  for (const auto& r : cat_.server().Requests()) {
    EXPECT_EQ(r.Header("Authorization"), "Basic cmVhZGVyOnMzY3JldA==") << r.target;
  }
  EXPECT_EQ(Docs("Ulysses.mobi"), books_[3]);
  EXPECT_EQ(Docs("Dracula.txt"), books_[4]);
}

// A second run that finds a book's staging file held (the first run is
// still writing it) leaves it alone with one line.
TEST_F(SyncProgram, BookAnotherRunIsFetchingIsSkipped) {
  fs::create_directories(lib_ + "/books");
  std::string part = lib_ + "/books/Jane Austen - Emma.epub.part";
  std::ofstream(part) << "the first run's bytes";
  int held = open(part.c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  Outcome o = Sync(config_, {"-limit", "2"});
  close(held);
  EXPECT_EQ(o.out.substr(o.out.find("== Main")),
            "== Main\n  Emma: being downloaded by another run; skipped\n  Walden [pdf]\n  Ulysses "
            "[mobi]\n"
            "done: 2 new, 0 already present, 0 failed (stopped at -limit 2)\n");
  EXPECT_EQ(cat_.Hits("/b/1.epub"), 0);
  EXPECT_EQ(ReadFile(part), "the first run's bytes");
}

// Control characters from the catalog neither forge output lines nor turn
// into a format that makes the book, its staging file and its validator
// file one path.
TEST_F(SyncProgram, ControlCharactersInTitlesAndAddressesAreHarmless) {
  cat_.Feed("/other.xml", FeedXML(Entry("Beowulf&#10;done: 99 new", "/b/5.ep%00ub", "", 25000) +
                                  Entry("Grendel", "/b/6.ep%0Aub", "", 0)));
  cat_.File("/b/5.ep%00ub", books_[5], "application/epub+zip");
  cat_.File("/b/6.ep%0Aub", books_[4], "");
  std::string config = WriteConfig("Other|" + cat_.URL("/other.xml") + "\n");
  Outcome first = Sync(config);
  EXPECT_EQ(first.out, "opds " OPDS_VERSION
                       " - 1 feed(s)\n== Other\n  Beowulf?done: 99 new [bin]\n  Grendel [bin]\n"
                       "done: 2 new, 0 already present, 0 failed\n");
  EXPECT_EQ(Books("Beowulf_done_ 99 new.bin") == books_[5], true);
  Outcome second = Sync(config);
  EXPECT_EQ(second.out.substr(second.out.find("done:")),
            "done: 0 new, 2 already present, 0 failed\n");
}

// On the e-reader: no -local, the device tools are stand-ins on PATH, and
// the library folders are a temporary folder mounted over /mnt in a private
// mount namespace (needs root; skipped elsewhere).
TEST_F(SyncProgram, OnTheReaderFromBannerToRestoredWifi) {
  std::string tools = dir_ + "/tools", root = dir_ + "/mnt", calls = dir_ + "/calls";
  fs::create_directories(tools);
  fs::create_directories(root);
  for (const char* tool : {"lipc-set-prop", "lipc-get-prop", "dbus-send"}) {
    std::ofstream script(tools + "/" + tool);
    script << "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> " << calls << "\n";
    if (std::string(tool) == "lipc-get-prop") script << "echo ' 0 '\n";
    if (std::string(tool) == "dbus-send") script << "exit 1\n";  // the second re-index command wins
  }
  for (const auto& e : fs::directory_iterator(tools))
    fs::permissions(e.path(), fs::perms::owner_all);

  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(probe, 8), 0);
  socklen_t len = sizeof addr;
  getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string config = WriteConfig("probe = 127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) +
                                   "\nOther|" + cat_.URL("/other.xml") + "\n");

  std::string path = tools + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
  std::vector<std::string> args = {"-c",
                                   "mount --bind \"$1\" /mnt || exit 97; p=$2; c=$3; shift 3; exec "
                                   "env PATH=\"$p\" \"$@\" -config \"$c\"",
                                   "sh",
                                   root,
                                   path,
                                   config};
  for (const auto& part : ProgramCommand()) args.push_back(part);
  std::string out_path = dir_ + "/stdout";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argv = {"unshare", "--mount", "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "unshare", &actions, nullptr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(probe);
  if (rc != 0) GTEST_SKIP() << "no unshare";
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  int status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  if (status == 97 || (status == 1 && ReadFile(out_path).empty()))
    GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadFile(out_path), "opds " OPDS_VERSION
                                " - 1 feed(s)\n"
                                "using: lipc-set-prop com.lab126.powerd preventScreenSaver 1\n"
                                "using: lipc-get-prop com.lab126.cmd wirelessEnable\n"
                                "using: lipc-set-prop com.lab126.cmd wirelessEnable 1\n"
                                "== Other\n"
                                "  Beowulf [epub]\n"
                                "done: 1 new, 0 already present, 0 failed\n"
                                "using: lipc-set-prop com.lab126.blanket.dbCmd dbCmd rescan\n"
                                "using: lipc-set-prop com.lab126.powerd preventScreenSaver 0\n"
                                "using: lipc-set-prop com.lab126.cmd wirelessEnable 0\n");
  EXPECT_EQ(ReadFile(calls),
            "lipc-set-prop com.lab126.powerd preventScreenSaver 1\n"
            "lipc-get-prop com.lab126.cmd wirelessEnable\n"
            "lipc-set-prop com.lab126.cmd wirelessEnable 1\n"
            "dbus-send --system --dest=com.lab126.Search /default com.lab126.Search.rescan\n"
            "lipc-set-prop com.lab126.blanket.dbCmd dbCmd rescan\n"
            "lipc-set-prop com.lab126.powerd preventScreenSaver 0\n"
            "lipc-set-prop com.lab126.cmd wirelessEnable 0\n");
  EXPECT_EQ(ReadFile(root + "/us/opds-books/Beowulf.epub"), books_[5]);
}

}  // namespace
}  // namespace opds::app
