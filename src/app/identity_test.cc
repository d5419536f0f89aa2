// A book the program stored is found again after the catalog changes its
// address, its keys or its titles: a first sync, one change, a second sync,
// against a catalog on loopback. The browser's marks and its format dialog
// must say the same as the sync.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "app/sync.h"
#include "browser/format_dialog.h"
#include "browser/formats.h"
#include "catalog/client.h"
#include "device/noop.h"
#include "library/name.h"
#include "library/record.h"
#include "testsupport/http_server.h"
#include "testsupport/temp_dir.h"

namespace opds::app {
namespace {

using opds::testing::TempDir;

namespace fs = std::filesystem;
using opds::testing::HttpReply;
using opds::testing::HttpRequest;
using opds::testing::HttpServer;
using namespace std::chrono_literals;

struct Book {
  std::string title, author, id;
  int64_t stated = 0;
};

// What the catalog looks like now; the server reads it on its threads.
struct Catalog {
  std::mutex mu;
  std::string host = "127.0.0.1";
  std::string key_path;   // "k1/": a key in front of every path
  std::string key_query;  // "key=k1": a key in every query
  std::string prefix;     // put in front of every title
  bool rewrites = false;  // books served a few bytes longer than stated
  bool ids = true;        // entries carry their identifiers
  std::vector<Book> books;

  std::string Query() { return key_query.empty() ? "" : "?" + key_query; }
  std::string Base(int port) { return "http://" + host + ":" + std::to_string(port) + "/"; }
  std::string FeedURL(int port) {
    std::lock_guard lock(mu);
    return Base(port) + key_path + "opds/root.xml" + Query();
  }
  // The book's bytes: always the same for one book.
  static std::string Body(size_t n, int64_t size) {
    return std::string(static_cast<size_t>(size), static_cast<char>('a' + n % 26));
  }

  HttpReply Serve(const HttpRequest& r, int port) {
    std::lock_guard lock(mu);
    HttpReply reply;
    std::string want = "/" + key_path;
    std::string path = r.Path();
    std::string query = r.target.size() > path.size() ? r.target.substr(path.size()) : "";
    if (path.rfind(want, 0) != 0 || query != Query()) {
      reply.status = 403;  // an old key
      return reply;
    }
    path = path.substr(want.size());
    if (path == "opds/root.xml") {
      std::string xml = "<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>T</title>";
      for (size_t i = 0; i < books.size(); ++i) {
        const Book& b = books[i];
        xml += "<entry><title>" + prefix + b.title + "</title>";
        if (ids) xml += "<id>" + b.id + "</id>";
        xml += "<author><name>" + b.author + "</name></author>";
        xml += "<link rel=\"http://opds-spec.org/acquisition\" href=\"" + Base(port) + key_path +
               "books/" + std::to_string(i) + ".mobi" + Query() +
               "\" type=\"application/x-mobipocket-ebook\" length=\"" + std::to_string(b.stated) +
               "\"/></entry>";
      }
      reply.body = xml + "</feed>";
      reply.headers = {{"Content-Type", "application/atom+xml"}};
      return reply;
    }
    for (size_t i = 0; i < books.size(); ++i) {
      if (path == "books/" + std::to_string(i) + ".mobi") {
        reply.body = Body(i, books[i].stated + (rewrites ? 37 : 0));
        reply.headers = {{"Content-Type", "application/x-mobipocket-ebook"}};
        return reply;
      }
    }
    reply.status = 404;
    return reply;
  }
};

// One world: the catalog, its server, a library folder, a device on it.
class World {
 public:
  World() {
    dir = tmp.path();
    lib = dir + "/lib";
    cat.books = {{"Emma", "Jane Austen", "urn:emma", 1200},
                 {"Walden", "Henry Thoreau", "urn:walden", 1500},
                 {"Dracula", "Bram Stoker", "urn:dracula", 1700}};
    Restart();
  }

  // The server comes up again, on another port.
  void Restart() {
    auto next = std::make_unique<HttpServer>(
        [this](const HttpRequest& r) { return cat.Serve(r, port.load()); });
    port = next->port();
    server = std::move(next);
  }

  config::Source Source(const std::string& name = "Home") {
    return {name, cat.FeedURL(port), "", ""};
  }

  // One sync of the sources into the library; the progress lines in *lines.
  Counts Sync(const std::vector<config::Source>& sources, SyncMode mode = SyncMode::kDownload,
              std::string* lines = nullptr) {
    std::FILE* out = std::tmpfile();
    device::Noop dev(lib, out);
    http::Options options;
    options.timeout = 20s;
    catalog::Client client(options);
    http::Client transfer(options);
    limiter lim;
    Counts total;
    for (const auto& s : sources) {
      total += syncFeed(Context::Background(), dev, client, transfer, s, mode, lim);
    }
    std::rewind(out);
    std::stringstream text;
    for (int c; (c = std::fgetc(out)) != EOF;) text.put(static_cast<char>(c));
    std::fclose(out);
    if (lines != nullptr) *lines = text.str();
    return total;
  }

  // Book files in the library, by name.
  std::vector<std::string> Files() {
    std::vector<std::string> names;
    for (const char* folder : {"/books", "/documents"}) {
      if (!fs::exists(lib + folder)) continue;
      for (const auto& e : fs::directory_iterator(lib + folder))
        names.push_back(e.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir tmp{"opds-identity"};

  std::string dir, lib;
  Catalog cat;
  std::atomic<int> port{0};
  std::unique_ptr<HttpServer> server;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The record as 0.1.4 wrote it: the folder as given, no entry or catalog.
void WriteOldRecord(World& w) {
  std::string path = w.lib + "/.opds/downloads.tsv";
  std::string old;
  std::istringstream lines(Slurp(path));
  for (std::string line; std::getline(lines, line);) {
    auto e = library::Record::ParseLine(line);
    ASSERT_TRUE(e) << line;
    std::string folder = w.lib + "/" + e->path.substr(0, e->path.rfind('/'));
    std::string name = e->path.substr(e->path.rfind('/') + 1);
    old += "1\t" + folder + "\t" + name + "\t" + e->href + "\t" + std::to_string(e->length) + "\t" +
           std::to_string(e->size) + "\n";
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << old;
}

struct Case {
  Case(const char* n, std::function<void(World&)> c, int w = 0, std::vector<std::string> m = {},
       bool e = false)
      : name(n), change(std::move(c)), want_new(w), more_files(std::move(m)), exact_only(e) {}

  const char* name;
  std::function<void(World&)> change;   // between the two syncs
  int want_new;                         // books genuinely new after the change
  std::vector<std::string> more_files;  // files the second sync adds
  bool exact_only;                      // the record is lost: only exact sizes can tell
};

TEST(BookIdentity, ASecondSyncAfterOneChangeFindsEveryBookItStored) {
  const std::vector<Case> cases = {
      {"nothing changed", [](World&) {}},
      {"the server on another port", [](World& w) { w.Restart(); }},
      {"localhost for 127.0.0.1", [](World& w) { w.cat.host = "localhost"; }},
      {"a key in the path of the address and every link changed",
       [](World& w) { w.cat.key_path = "k2/"; }},
      {"a key in the path changed, entries without identifiers",
       [](World& w) {
         w.cat.key_path = "k2/";
         w.cat.ids = false;
       }},
      {"a key in the query changed", [](World& w) { w.cat.key_query = "key=k2"; }},
      {"a key in the query changed, entries without identifiers",
       [](World& w) {
         w.cat.key_query = "key=k2";
         w.cat.ids = false;
       }},
      {"every title given a prefix", [](World& w) { w.cat.prefix = "[50%] "; }},
      {"a book deleted",
       [](World& w) { fs::remove(w.lib + "/documents/Jane Austen - Emma.mobi"); },
       1,
       {}},
      {"a third book with the same title and author",
       [](World& w) {
         w.cat.books.push_back({"Emma", "Jane Austen", "urn:emma-2", 1300});
       },
       1,
       {"Jane Austen - Emma (2).mobi"}},
      {"a record written by 0.1.4", [](World& w) { WriteOldRecord(w); }},
      {"a record written by 0.1.4, then the server on another port",
       [](World& w) {
         WriteOldRecord(w);
         w.Restart();
       },
       0,
       {},
       true},
      {"a record past its size bound",
       [](World& w) {
         std::ofstream rec(w.lib + "/.opds/downloads.tsv", std::ios::binary | std::ios::app);
         std::string line = library::Record::Line(
             {"Home", "urn:x", "mobi", "http://h/x.mobi", "", 1, 1, "documents/gone.mobi"});
         for (int64_t n = 0; n <= library::kMaxRecordBytes; n += static_cast<int64_t>(line.size()))
           rec << line;
       }},
      {"a binary record",
       [](World& w) {
         std::ofstream(w.lib + "/.opds/downloads.tsv", std::ios::binary | std::ios::trunc)
             << std::string(3 << 20, '\xff');
       },
       0,
       {},
       true},
      {"a link at the record's place",
       [](World& w) {
         std::string rec = w.lib + "/.opds/downloads.tsv";
         fs::rename(rec, w.dir + "/elsewhere.tsv");
         fs::create_symlink(w.dir + "/elsewhere.tsv", rec);
       },
       0,
       {},
       true},
  };
  for (bool rewrites : {false, true}) {
    for (const auto& c : cases) {
      if (rewrites && c.exact_only) continue;
      SCOPED_TRACE(std::string(c.name) + (rewrites ? ", books rewritten as served" : ""));
      World w;
      w.cat.rewrites = rewrites;
      Counts first = w.Sync({w.Source()});
      ASSERT_EQ(first.fresh, 3);
      std::vector<std::string> files = w.Files();
      c.change(w);

      std::string lines;
      Counts dry = w.Sync({w.Source()}, SyncMode::kDryRun, &lines);
      EXPECT_EQ(dry.fresh, c.want_new) << lines;
      Counts second = w.Sync({w.Source()}, SyncMode::kDownload, &lines);
      EXPECT_EQ(second.fresh, c.want_new) << lines;
      EXPECT_EQ(second.present, static_cast<int64_t>(w.cat.books.size()) - c.want_new) << lines;
      EXPECT_EQ(second.failed, 0) << lines;
      files.insert(files.end(), c.more_files.begin(), c.more_files.end());
      std::sort(files.begin(), files.end());
      EXPECT_EQ(w.Files(), files);

      // The browser's marks and its dialog agree.
      device::Noop dev(w.lib);
      catalog::Client client(http::Options{});
      config::Source s = w.Source();
      auto feed = client.Fetch(Context::Background(), s.URL, {});
      ASSERT_TRUE(feed) << feed.error().message();
      const library::CatalogRef ref{s.Name, s.URL};
      for (const auto& e : (*feed)->Entries) {
        EXPECT_TRUE(library::entryPresent(dev, ref, e)) << e.Title;
        EXPECT_TRUE(browser::anyFormatPresent(dev, ref, e)) << e.Title;
        EXPECT_EQ(browser::resolveLinkState(dev, ref, e, e.Links[0]).status, browser::statusPresent)
            << e.Title;
      }
    }
  }
}

// The same -local folder reached by a relative path, then by an absolute
// one, is the same library.
TEST(BookIdentity, TheLibraryReachedByAnotherPathIsTheSameLibrary) {
  World w;
  w.cat.rewrites = true;
  std::string absolute = w.lib;
  w.lib = fs::relative(absolute, fs::current_path());
  ASSERT_EQ(w.Sync({w.Source()}).fresh, 3);
  w.lib = absolute;
  Counts second = w.Sync({w.Source()});
  EXPECT_EQ(second.fresh, 0);
  EXPECT_EQ(second.present, 3);
}

// One book listed by two catalogs (the same server's feeds) is stored once.
TEST(BookIdentity, TheSameBookThroughTwoCatalogsIsStoredOnce) {
  World w;
  w.cat.rewrites = true;
  std::vector<config::Source> both = {w.Source("Newest"), w.Source("By title")};
  Counts first = w.Sync(both);
  EXPECT_EQ(first.fresh, 3);
  EXPECT_EQ(first.present, 3);
  w.Restart();
  both = {w.Source("Newest"), w.Source("By title")};
  Counts second = w.Sync(both);
  EXPECT_EQ(second.fresh, 0);
  EXPECT_EQ(second.present, 6);
  EXPECT_EQ(w.Files().size(), 3u);
}

// Books on one page that share a name, or are the same book listed twice,
// follow each other while the one before may still be going to storage:
// each lookup sees the books before it, files and record lines alike.
TEST(BookIdentity, BooksOnOnePageSeeTheBooksJustBeforeThem) {
  World w;
  w.cat.rewrites = true;  // the record alone tells these books apart
  w.cat.books = {{"Emma", "Jane Austen", "urn:emma", 1200},
                 {"Emma", "Jane Austen", "urn:emma-annotated", 1300},
                 {"Emma", "Jane Austen", "urn:emma", 1200},
                 {"Walden", "Henry Thoreau", "urn:walden", 1500}};
  std::string lines;
  Counts first = w.Sync({w.Source()}, SyncMode::kDownload, &lines);
  EXPECT_EQ(first.fresh, 3) << lines;
  EXPECT_EQ(first.present, 1) << lines;
  EXPECT_EQ(first.failed, 0) << lines;
  EXPECT_EQ(w.Files(),
            (std::vector<std::string>{"Henry Thoreau - Walden.mobi", "Jane Austen - Emma (2).mobi",
                                      "Jane Austen - Emma.mobi"}));
  Counts second = w.Sync({w.Source()});
  EXPECT_EQ(second.fresh, 0);
  EXPECT_EQ(second.present, 4);
}

}  // namespace
}  // namespace opds::app
