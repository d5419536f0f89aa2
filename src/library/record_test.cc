#include "library/record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "device/noop.h"
#include "library/name.h"
#include "testsupport/temp_dir.h"

namespace opds::library {
namespace {

using opds::testing::TempDir;

namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class RecordTest : public ::testing::Test {
 protected:
  void Make(const std::string& name, size_t size) {
    fs::create_directories(fs::path(dir_ + "/" + name).parent_path());
    std::ofstream(dir_ + "/" + name, std::ios::binary) << std::string(size, 'x');
  }
  // Lines of the record, without the ones for files in `except`.
  size_t Lines(device::Device& dev) {
    std::string text = ReadAll(recordPath(dev));
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  TempDir tmp_{"opds-record"};
  const std::string dir_ = tmp_.path();
};

TEST(RecordLine, RoundTripsReadsTheOldFormAndRefusesDamagedLines) {
  Recorded e{"My\tshelf",  "urn:1", "epub", "http://h/get?a=1&b=%20\n",
             "../get?a=1", 1240,    1391,   "books/A - 50% off\t.epub"};
  std::string line = Record::Line(e);
  ASSERT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  auto back = Record::ParseLine(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, e);

  // Lines of 0.1.4: the folder as given then, under the root or not.
  struct Old {
    const char* name;
    std::string line, root, want_path;
  } olds[] = {
      {"absolute, under the root", "1\t/lib/books\tn.epub\thttp://h/1\t5\t7", "/lib",
       "books/n.epub"},
      {"relative, under the root", "1\tlib/documents\tn.mobi\thttp://h/1\t5\t7", "lib",
       "documents/n.mobi"},
      {"from another working folder", "1\t../x/lib/books\tn.epub\thttp://h/1\t5\t7", "/lib",
       "books/n.epub"},
      {"on the e-reader", "1\t/mnt/us/documents\tn.mobi\thttp://h/1\t5\t7", "/mnt/us",
       "documents/n.mobi"},
  };
  for (const auto& c : olds) {
    SCOPED_TRACE(c.name);
    auto got = Record::ParseLine(c.line, c.root);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->path, c.want_path);
    EXPECT_EQ(got->href, "http://h/1");
    EXPECT_EQ(got->format, c.want_path.substr(c.want_path.rfind('.') + 1));
    EXPECT_EQ(got->id, "");
    EXPECT_EQ(got->size, 7);
  }

  struct Case {
    const char* name;
    std::string line;
  } cases[] = {
      {"empty", ""},
      {"another version", "3\tc\ti\tepub\thttp://h/1\t\t1\t1\tbooks/n.epub"},
      {"a field missing", "2\tc\ti\tepub\thttp://h/1\t\t1\t1"},
      {"a field too many", "2\tc\ti\tepub\thttp://h/1\t\t1\t1\tbooks/n.epub\tx"},
      {"size not a number", "2\tc\ti\tepub\thttp://h/1\t\t1\tx\tbooks/n.epub"},
      {"negative size", "2\tc\ti\tepub\thttp://h/1\t\t1\t-1\tbooks/n.epub"},
      {"bad escape", "2\tc\ti\tepub\thttp://h/1\t\t1\t1\tbooks/n%zz.epub"},
      {"empty path", "2\tc\ti\tepub\thttp://h/1\t\t1\t1\t"},
      {"old form, empty name", "1\t/d\t\thttp://h/1\t1\t1"},
      {"cut mid-line", "2\tc\ti\tep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Record::ParseLine(c.line));
  }
}

TEST(RecordLine, LinksRelativeToTheCatalogsAddress) {
  struct Case {
    const char* name;
    std::string base, href, want;
  } cases[] = {
      {"under the catalog's folder", "http://h:1/k1/opds/root.xml", "http://h:1/k1/opds/b/1.epub",
       "b/1.epub"},
      {"beside it", "http://h:1/k1/opds/root.xml", "http://h:1/k1/get/1.epub", "../get/1.epub"},
      {"from the server's root", "http://h/opds", "http://h/get/epub/7", "get/epub/7"},
      {"the catalog's key dropped from the query", "http://h/opds?key=k1&x=1",
       "http://h/b/1.epub?key=k1&n=2", "b/1.epub?n=2"},
      {"host and scheme in any case", "HTTP://H/opds/", "http://h/opds/1.epub", "1.epub"},
      {"another server", "http://h/opds", "http://cdn/1.epub", ""},
      {"another port", "http://h:1/opds", "http://h:2/1.epub", ""},
      {"another scheme", "http://h/opds", "https://h/1.epub", ""},
      {"no catalog address", "", "http://h/1.epub", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RelativeLink(c.base, c.href), c.want);
  }
}

// A file keeps only its latest line, in every index: a book whose file
// was deleted and whose name another book then took is not found there by
// its own identifier or link. Several files of one entry come newest first.
TEST(RecordIndex, ALaterLineForAFileTakesItsPlaceInEveryIndex) {
  Record rec;
  rec.Add({"Home", "urn:a", "epub", "http://h/a", "a", 5, 10, "books/Emma.epub"});
  rec.Add({"Home", "urn:b", "epub", "http://h/b", "b", 7, 12, "books/Emma.epub"});
  EXPECT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec.lines(), 2u);
  EXPECT_TRUE(rec.ByEntry("Home", "urn:a", "epub").empty());
  EXPECT_TRUE(rec.ByLink("Home", "http://h/a", "a").empty());
  auto b = rec.ByEntry("Home", "urn:b", "epub");
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].size, 12);
  ASSERT_EQ(rec.ByLink("Other", "http://h/b", "").size(), 1u);
  ASSERT_NE(rec.Find("books/Emma.epub"), std::nullopt);
  EXPECT_EQ(rec.Find("books/Emma.epub")->id, "urn:b");

  // The same entry in two files, then the older one written again.
  rec.Add({"Home", "urn:c", "epub", "http://h/c", "c", 5, 10, "books/One.epub"});
  rec.Add({"Home", "urn:c", "epub", "http://h/c", "c", 5, 11, "books/Two.epub"});
  auto paths = [&] {
    std::vector<std::string> out;
    for (const RecordedView& e : rec.ByEntry("Home", "urn:c", "epub")) out.emplace_back(e.path);
    return out;
  };
  EXPECT_EQ(paths(), (std::vector<std::string>{"books/Two.epub", "books/One.epub"}));
  rec.Add({"Home", "urn:c", "epub", "http://h/c", "c", 5, 10, "books/One.epub"});
  EXPECT_EQ(paths(), (std::vector<std::string>{"books/One.epub", "books/Two.epub"}));
  EXPECT_EQ(rec.ByLink("Home", "http://h/x", "c").size(), 2u);  // by the relative link alone
  std::vector<std::string> all;
  rec.ForEach([&](const RecordedView& e) { all.emplace_back(e.path); });
  EXPECT_EQ(all.size(), 3u);

  // A link longer than the blocks the text is kept in, and lines after it.
  const std::string long_href = "http://h/" + std::string(200 << 10, 'x');
  rec.Add({"Home", "urn:d", "epub", long_href, "", 5, 10, "books/Long.epub"});
  rec.Add({"Home", "urn:e", "epub", "http://h/e", "e", 5, 10, "books/After.epub"});
  auto d = rec.ByLink("Home", long_href, "");
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0], RecordedView(
                      Recorded{"Home", "urn:d", "epub", long_href, "", 5, 10, "books/Long.epub"}));
  ASSERT_NE(rec.Find("books/After.epub"), std::nullopt);
  EXPECT_EQ(rec.Find("books/After.epub")->href, "http://h/e");
}

// A record moved from and added to again shares no text with the one it
// moved into.
TEST(RecordIndex, ARecordMovedFromKeepsItsOwnText) {
  Record from;
  from.Add({"Home", "urn:a", "epub", "http://h/a", "a", 5, 10, "books/A.epub"});
  Record to(std::move(from));
  from = Record();
  from.Add({"Home", "urn:b", "epub", "http://h/b", "b", 5, 10, "books/B.epub"});
  to.Add({"Home", "urn:c", "epub", "http://h/c", "c", 5, 10, "books/C.epub"});
  Record moved_again(std::move(to));
  to.Add({"Home", "urn:d", "epub", "http://h/d", "d", 5, 10, "books/D.epub"});
  moved_again.Add({"Home", "urn:e", "epub", "http://h/e", "e", 5, 10, "books/E.epub"});
  for (const auto& [rec, paths] : std::vector<std::pair<const Record*, std::vector<std::string>>>{
           {&from, {"books/B.epub"}},
           {&to, {"books/D.epub"}},
           {&moved_again, {"books/A.epub", "books/C.epub", "books/E.epub"}}}) {
    std::vector<std::string> got;
    rec->ForEach([&](const RecordedView& e) { got.emplace_back(e.path); });
    EXPECT_EQ(got, paths);
  }
  ASSERT_NE(to.Find("books/D.epub"), std::nullopt);
  EXPECT_EQ(to.Find("books/D.epub")->href, "http://h/d");
  EXPECT_EQ(moved_again.ByEntry("Home", "urn:c", "epub").at(0).href, "http://h/c");
}

// Many files over few entries and links, lines rewritten at random: every
// look-up agrees with a plain search of the latest line per file. Files
// rewritten make the index drop entries amid others of the same and of
// neighbouring keys; the small library, checked after every line, keeps
// its index small, so that runs of keys often wrap round its end; its
// rounds name the keys afresh, which moves them in the index.
TEST(RecordIndex, LookUpsAgreeWithASearchOfEveryLatestLine) {
  struct Scale {
    int files, ids, links, rels, lines, every, rounds;
  } scales[] = {{12, 5, 7, 4, 300, 1, 40}, {400, 40, 60, 30, 3000, 100, 1}};
  for (const Scale& sc : scales) {
    for (int round = 0; round < sc.rounds; ++round) {
      SCOPED_TRACE(std::to_string(sc.files) + " files, round " + std::to_string(round));
      std::string server = "http://h" + std::to_string(round) + "/";
      std::mt19937 rng(7);
      auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
      Record rec;
      std::map<std::string, std::pair<Recorded, size_t>> latest;  // by path: the line, its number
      size_t seq = 0;
      auto search = [&](const std::function<bool(const Recorded&)>& want) {
        std::vector<std::pair<size_t, std::string>> hits;
        for (const auto& [path, line] : latest) {
          if (want(line.first)) hits.emplace_back(line.second, path);
        }
        std::sort(hits.rbegin(), hits.rend());
        std::vector<std::string> out;
        for (const auto& h : hits) out.push_back(h.second);
        return out;
      };
      auto paths = [](const std::vector<RecordedView>& got) {
        std::vector<std::string> out;
        for (const RecordedView& e : got) out.emplace_back(e.path);
        return out;
      };
      for (int step = 1; step <= sc.lines; ++step) {
        std::string cat = pick(2) == 0 ? "Home" : "Work";
        std::string rel = pick(3) == 0 ? "" : "r" + std::to_string(pick(sc.rels));
        // Half way, the lines go to a few of the files only.
        int files = step < sc.lines / 2 ? sc.files : std::max(2, sc.files / 8);
        Recorded e{cat,    pick(4) == 0 ? "" : "urn:" + std::to_string(pick(sc.ids)),
                   "epub", server + std::to_string(pick(sc.links)),
                   rel,    5,
                   step,   "books/" + std::to_string(pick(files)) + ".epub"};
        rec.Add(e);
        latest[e.path] = {e, ++seq};
        if (step % sc.every != 0) continue;
        SCOPED_TRACE(step);
        ASSERT_EQ(rec.size(), latest.size());
        for (const char* c : {"Home", "Work"}) {
          for (int i = 0; i <= sc.ids; ++i) {
            std::string id = "urn:" + std::to_string(i);
            ASSERT_EQ(paths(rec.ByEntry(c, id, "epub")), search([&](const Recorded& r) {
                        return r.catalog == c && r.id == id && r.format == "epub";
                      }));
          }
          for (int i = 0; i <= sc.links; ++i) {
            std::string href = server + std::to_string(i);
            std::string r = "r" + std::to_string(i % (sc.rels + 1));
            auto want = search([&](const Recorded& l) { return l.href == href; });
            for (const std::string& p :
                 search([&](const Recorded& l) { return l.catalog == c && l.rel == r; })) {
              if (std::find(want.begin(), want.end(), p) == want.end()) want.push_back(p);
            }
            ASSERT_EQ(paths(rec.ByLink(c, href, r)), want);
          }
        }
        for (int i = 0; i <= sc.files; ++i) {
          std::string path = "books/" + std::to_string(i) + ".epub";
          auto got = rec.Find(path);
          auto it = latest.find(path);
          ASSERT_EQ(got.has_value(), it != latest.end()) << path;
          if (got) {
            ASSERT_EQ(*got, RecordedView(it->second.first));
          }
        }
      }
    }
  }
}

// A file the program stored counts as present by its record whatever the
// stated length; a recorded file holding the name is another book only when
// both identifiers are known and differ.
TEST_F(RecordTest, ResolveDestTrustsTheRecordForItsOwnFiles) {
  const std::string href = "http://h/get/epub/1", other = "http://h/get/epub/2";
  struct Case {
    const char* name;
    int64_t length;         // the link's stated length
    size_t on_disk;         // size of "Emma.epub"
    bool recorded;          // the record knows it, with the size on disk
    std::string rec_href;   // the link the record names
    std::string rec_id;     // the entry the record names
    std::string want_name;  // the candidate chosen
    bool want_exists;
  } cases[] = {
      {"length exact, unknown file", 1000, 1000, false, "", "", "Emma.epub", true},
      {"a few bytes over, unknown file", 1000, 1007, false, "", "", "Emma (2).epub", false},
      {"a few bytes over, recorded", 1000, 1007, true, href, "", "Emma.epub", true},
      {"a few bytes under, recorded by id", 1000, 990, true, other, "abc", "Emma.epub", true},
      {"KiB-rounded, recorded", 2048, 1900, true, href, "abc", "Emma.epub", true},
      {"no length, recorded", 0, 1900, true, href, "", "Emma [a9993e].epub", true},
      {"another book of the same name", 1000, 1000, true, href, "xyz", "Emma (2).epub", false},
      {"another link, ids unknown: by size", 1000, 1000, true, other, "", "Emma.epub", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ + "/books");
    std::string name = c.length > 0 ? "Emma.epub" : "Emma [a9993e].epub";
    Make("books/" + name, c.on_disk);
    Record rec;
    if (c.recorded) {
      rec.Add({"Home", c.rec_id, "epub", c.rec_href, "", c.length, static_cast<int64_t>(c.on_disk),
               "books/" + name});
    }
    Known known{rec, dir_, href};
    auto got = resolveDest(dir_ + "/books", "Emma", "", "epub", c.length, "abc", &known);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->path, dir_ + "/books/" + c.want_name);
    EXPECT_EQ(got->exists, c.want_exists);
  }
}

TEST_F(RecordTest, LinesAppendedLaterAreReadWithoutReadingTheRecordAgain) {
  device::Noop dev(dir_);
  catalog::Entry e;
  e.Title = "Emma";
  e.Author = "Jane Austen";
  e.ID = "urn:emma";
  catalog::Link link{"http://opds-spec.org/acquisition", "http://h/get/epub/7",
                     "application/epub+zip", 1240};
  e.Links = {link};
  const CatalogRef home{"Home", "http://h/opds"};
  auto dest = resolveLink(dev, home, e, link);
  ASSERT_TRUE(dest);
  EXPECT_EQ(dest->path, dir_ + "/books/Jane Austen - Emma.epub");
  EXPECT_FALSE(dest->exists);

  // The server rewrote the book as it served it: 151 bytes more.
  Make("books/Jane Austen - Emma.epub", 1391);
  EXPECT_FALSE(entryPresent(dev, home, e));
  ASSERT_TRUE(recordDownload(dev, home, e, link, "epub", dest->path));
  EXPECT_TRUE(entryPresent(dev, home, e));
  EXPECT_EQ(recordPath(dev), dir_ + "/.opds/downloads.tsv");
  EXPECT_EQ(ReadAll(recordPath(dev)),
            "2\tHome\turn:emma\tepub\thttp://h/get/epub/7\tget/epub/7\t1240\t1391\tbooks/Jane "
            "Austen - Emma.epub\n");

  // Another run appends a line (after a torn one); this process sees it.
  std::ofstream(recordPath(dev), std::ios::binary | std::ios::app) << "2\tHome\tur";
  Make("books/Walden.epub", 10);
  ASSERT_TRUE(appendRecord(recordPath(dev), {"Home", "urn:walden", "epub", "http://h/w", "w", 5, 10,
                                             "books/Walden.epub"}));
  size_t lines = 0;
  withDeviceRecord(dev, [&](const Record& r) {
    lines = r.lines();
    ASSERT_NE(r.Find("books/Walden.epub"), std::nullopt);
    EXPECT_EQ(r.Find("books/Walden.epub")->id, "urn:walden");
  });
  EXPECT_EQ(lines, 2u);

  // The file replaced by another (a rewrite by another run) is read again.
  std::string line =
      Record::Line({"Home", "urn:walden", "epub", "http://h/w", "w", 5, 10, "books/Walden.epub"});
  std::ofstream(recordPath(dev) + ".new", std::ios::binary) << line;
  fs::rename(recordPath(dev) + ".new", recordPath(dev));
  withDeviceRecord(dev, [&](const Record& r) {
    lines = r.lines();
    EXPECT_EQ(r.Find("books/Jane Austen - Emma.epub"), std::nullopt);
  });
  EXPECT_EQ(lines, 1u);
  EXPECT_FALSE(entryPresent(dev, home, e));
  EXPECT_EQ(recordNotice(dev), std::nullopt);
}

// This run keeps the record open between its lines and takes its own lines
// into what it has read; whatever other runs do to the file meanwhile, each
// of its lines ends up whole on a line of the record at its place.
TEST_F(RecordTest, ThisRunsLinesStandWhateverOtherRunsDoToTheRecordMeanwhile) {
  device::Noop dev(dir_);
  const CatalogRef home{"Home", "http://h/opds"};
  const std::string path = recordPath(dev);
  auto line = [](const std::string& id) {
    return Record::Line(
        {"Home", "urn:" + id, "epub", "http://h/" + id, id, 5, 5, "books/" + id + ".epub"});
  };
  auto record = [&](const std::string& id) {
    Make("books/" + id + ".epub", 5);
    catalog::Entry e;
    e.Title = id;
    e.ID = "urn:" + id;
    catalog::Link link{"http://opds-spec.org/acquisition", "http://h/" + id, "application/epub+zip",
                       5};
    e.Links = {link};
    ASSERT_TRUE(recordDownload(dev, home, e, link, "epub", dir_ + "/books/" + id + ".epub"));
  };
  auto known = [&](const std::string& id) {
    bool found = false;
    withDeviceRecord(dev, [&](const Record& r) {
      auto e = r.Find("books/" + id + ".epub");
      found = e && e->id == "urn:" + id;
    });
    return found;
  };
  record("a");
  record("b");
  EXPECT_TRUE(known("a") && known("b"));
  EXPECT_EQ(ReadAll(path), line("a") + line("b"));

  using Want = std::function<std::string(const std::string& before, const std::string& id)>;
  struct Case {
    const char* name;
    std::function<void()> meanwhile;  // what another run does
    std::string id;                   // this run records it
    Want want;                        // the record, from the one before
  } cases[] = {
      {"appends a line", [&] { std::ofstream(path, std::ios::app) << line("x"); }, "c",
       [&](const std::string& before, const std::string& id) {
         return before + line("x") + line(id);
       }},
      {"leaves a torn line", [&] { std::ofstream(path, std::ios::app) << "2\tHome\tur"; }, "d",
       // The line that landed after the torn one is unreadable: written
       // again on a line of its own.
       [&](const std::string& before, const std::string& id) {
         return before + "2\tHome\tur" + line(id) + line(id);
       }},
      {"replaces the file",
       [&] {
         std::ofstream(path + ".new") << line("y");
         fs::rename(path + ".new", path);
       },
       "e", [&](const std::string&, const std::string& id) { return line("y") + line(id); }},
      {"removes the state folder", [&] { fs::remove_all(dir_ + "/.opds"); }, "f",
       [&](const std::string&, const std::string& id) { return line(id); }},
  };
  // Each line at once, the other run before it; then a batch holding the
  // line while the other run acts, written when the batch ends.
  for (bool batched : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (batched ? ", batched" : ""));
      const std::string id = c.id + (batched ? "2" : "");
      std::string before = ReadAll(path);
      if (batched) {
        RecordBatch batch(dev, std::chrono::hours(1));
        record(id);
        EXPECT_EQ(ReadAll(path), before) << "held";
        c.meanwhile();
        ASSERT_TRUE(batch.Finish());
      } else {
        c.meanwhile();
        record(id);
      }
      EXPECT_EQ(ReadAll(path), c.want(before, id));
      EXPECT_TRUE(known(id));
    }
  }
  // Gone with the files that held them.
  EXPECT_FALSE(known("a"));
  EXPECT_FALSE(known("y"));
  EXPECT_TRUE(fs::exists(dir_ + "/.opds/downloads.lock"));
}

// A batch's lines are this process's at once and the file's together: at
// the batch's end, when their time is up (with no line after them), and
// before the record is read again.
TEST_F(RecordTest, ABatchWritesItsLinesTogether) {
  device::Noop dev(dir_);
  const CatalogRef home{"Home", "http://h/opds"};
  const std::string path = recordPath(dev);
  auto entry = [&](const std::string& id) {
    catalog::Entry e;
    e.Title = id;
    e.ID = "urn:" + id;
    e.Links = {{"http://opds-spec.org/acquisition", "http://h/" + id, "application/epub+zip", 5}};
    return e;
  };
  auto line = [](const std::string& id) {
    return Record::Line(
        {"Home", "urn:" + id, "epub", "http://h/" + id, id, 5, 5, "books/" + id + ".epub"});
  };
  // As a sync does: look, then record.
  auto record = [&](const std::string& id) {
    catalog::Entry e = entry(id);
    EXPECT_FALSE(entryPresent(dev, home, e));
    Make("books/" + id + ".epub", 5);
    ASSERT_TRUE(recordDownload(dev, home, e, e.Links[0], "epub", dir_ + "/books/" + id + ".epub"));
  };
  record("a");
  {
    RecordBatch batch(dev, std::chrono::hours(1));
    record("b");
    record("c");
    EXPECT_TRUE(entryPresent(dev, home, entry("b")));
    EXPECT_TRUE(entryPresent(dev, home, entry("c")));
    EXPECT_EQ(ReadAll(path), line("a"));
    ASSERT_TRUE(batch.Finish());
    EXPECT_EQ(ReadAll(path), line("a") + line("b") + line("c"));
  }
  {
    RecordBatch batch(dev, std::chrono::hours(1));
    record("d");
    withDeviceRecord(dev, [](const Record&) {});
    EXPECT_EQ(ReadAll(path), line("a") + line("b") + line("c") + line("d"));
    ASSERT_TRUE(batch.Finish());
  }
  {
    RecordBatch batch(dev, std::chrono::milliseconds(1));
    record("e");
    const std::string want = line("a") + line("b") + line("c") + line("d") + line("e");
    for (int i = 0; i < 1000 && ReadAll(path) != want; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(ReadAll(path), want) << "written by the batch's own thread";
    ASSERT_TRUE(batch.Finish());
  }
  {
    RecordBatch batch(dev, std::chrono::hours(1));
    record("f");
    fs::remove_all(dir_ + "/.opds");
    std::ofstream(dir_ + "/.opds") << "a file where the state folder was";
    Status written = batch.Finish();
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().message().starts_with("record " + path + ": "))
        << written.error().message();
  }
}

// While another run appends to the record (it holds the lock shared), a
// damaged record is not rewritten under it: this run reads the lines of
// existing books and says so.
TEST_F(RecordTest, ADamagedRecordIsNotRewrittenWhileAnotherRunWritesIt) {
  Make("books/kept.epub", 10);
  std::string kept =
      Record::Line({"Home", "urn:k", "epub", "http://h/k", "k", 5, 10, "books/kept.epub"});
  std::string content = kept + std::string(kMaxRecordLine + 1, 'x') + "\n";
  device::Noop dev(dir_);
  fs::create_directories(dir_ + "/.opds");
  std::ofstream(recordPath(dev), std::ios::binary) << content;
  int other = open((dir_ + "/.opds/downloads.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(other, 0);
  ASSERT_EQ(flock(other, LOCK_SH), 0);
  auto notice = recordNotice(dev);
  close(other);
  ASSERT_TRUE(notice);
  EXPECT_EQ(*notice, "record " + recordPath(dev) +
                         ": a line longer than 16 KB; read for the lines that name books still "
                         "here, the rest judged by name and size; not rewritten now (another run "
                         "is writing it, or it cannot be written)");
  EXPECT_EQ(ReadAll(recordPath(dev)), content);
  bool found = false;
  withDeviceRecord(dev, [&](const Record& r) { found = r.Find("books/kept.epub").has_value(); });
  EXPECT_TRUE(found);
  EXPECT_EQ(recordNotice(dev), std::nullopt);
}

TEST_F(RecordTest, ADamagedRecordIsSaidOnceAndRewrittenFromTheLinesOfExistingFiles) {
  Make("books/kept.epub", 10);
  std::string kept =
      Record::Line({"Home", "urn:k", "epub", "http://h/k", "k", 5, 10, "books/kept.epub"});
  std::string gone =
      Record::Line({"Home", "urn:g", "epub", "http://h/g", "g", 5, 10, "books/gone.epub"});
  struct Case {
    const char* name;
    std::string content;  // the record file
    bool link;            // the record is a link to a file holding content
    std::string said;     // what the notice says is wrong
    std::string want;     // the record afterwards
  } cases[] = {
      {"a line too long", kept + std::string(kMaxRecordLine + 1, 'x') + "\n" + gone, false,
       "a line longer than 16 KB", kept},
      {"binary, without line feeds", std::string(1 << 20, '\xff'), false,
       "a line longer than 16 KB", ""},
      {"past the size bound",
       [&] {
         std::string s = kept;
         while (static_cast<int64_t>(s.size()) <= kMaxRecordBytes) s += gone;
         return s;
       }(),
       false, "larger than 8 MB", kept},
      {"a link", kept, true, "a link, not followed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string lib = dir_ + "/" + std::to_string(&c - cases);
    fs::create_directories(lib + "/.opds");
    fs::create_directories(lib + "/books");
    fs::copy_file(dir_ + "/books/kept.epub", lib + "/books/kept.epub");
    device::Noop dev(lib);
    std::string target = dir_ + "/target-" + std::to_string(&c - cases);
    if (c.link) {
      std::ofstream(target, std::ios::binary) << c.content;
      fs::create_symlink(target, recordPath(dev));
    } else {
      std::ofstream(recordPath(dev), std::ios::binary) << c.content;
    }
    auto notice = recordNotice(dev);
    ASSERT_TRUE(notice);
    EXPECT_EQ(*notice, "record " + recordPath(dev) + ": " + c.said +
                           "; rewritten from the lines that name books still here, the rest "
                           "judged by name and size");
    EXPECT_EQ(recordNotice(dev), std::nullopt);
    EXPECT_FALSE(fs::is_symlink(recordPath(dev)));
    EXPECT_EQ(ReadAll(recordPath(dev)), c.want);
    if (c.link) {
      EXPECT_EQ(ReadAll(target), c.content);
    }
  }
}

// Lines of files that are gone, and lines a later line replaced, go once
// the record has grown well past the library; lines of existing files stay.
TEST_F(RecordTest, ARecordGrownPastTheLibraryIsRewritten) {
  device::Noop dev(dir_);
  Make("books/a.epub", 3);
  std::string text;
  for (int i = 0; i < 500; ++i) {
    text +=
        Record::Line({"Home", "urn:" + std::to_string(i), "epub", "http://h/" + std::to_string(i),
                      "", 1, 1, "books/gone-" + std::to_string(i) + ".epub"});
    text += Record::Line({"Home", "urn:a", "epub", "http://h/a", "a", 3, 3, "books/a.epub"});
  }
  fs::create_directories(dir_ + "/.opds");
  std::ofstream(recordPath(dev), std::ios::binary) << text;
  EXPECT_EQ(recordNotice(dev), std::nullopt);
  EXPECT_EQ(ReadAll(recordPath(dev)),
            Record::Line({"Home", "urn:a", "epub", "http://h/a", "a", 3, 3, "books/a.epub"}));
  EXPECT_EQ(Lines(dev), 1u);
}

}  // namespace
}  // namespace opds::library
