#include "library/record.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "device/noop.h"
#include "library/name.h"

namespace opds::library {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class RecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/opds-record-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void Make(const std::string& name, size_t size) {
    std::filesystem::create_directories(std::filesystem::path(dir_ + "/" + name).parent_path());
    std::ofstream(dir_ + "/" + name, std::ios::binary) << std::string(size, 'x');
  }
  std::string dir_;
};

TEST(RecordLine, RoundTripsAndRefusesDamagedLines) {
  Recorded e{"/mnt/us/documents", "A - 50% off\t.epub", "http://h/get?a=1&b=%20\n", 1240, 1391};
  std::string line = Record::Line(e);
  ASSERT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  auto back = Record::ParseLine(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, e);

  struct Case {
    const char* name;
    std::string line;
  } cases[] = {
      {"empty", ""},
      {"another version", "2\t/d\tn.epub\thttp://h/1\t1\t1"},
      {"a field missing", "1\t/d\tn.epub\thttp://h/1\t1"},
      {"a field too many", "1\t/d\tn.epub\thttp://h/1\t1\t1\t1"},
      {"size not a number", "1\t/d\tn.epub\thttp://h/1\t1\tx"},
      {"negative size", "1\t/d\tn.epub\thttp://h/1\t1\t-1"},
      {"bad escape", "1\t/d\tn%zz.epub\thttp://h/1\t1\t1"},
      {"empty name", "1\t/d\t\thttp://h/1\t1\t1"},
      {"cut mid-line", "1\t/d\tn.ep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Record::ParseLine(c.line));
  }
}

TEST_F(RecordTest, LoadSkipsDamageAndTheLatestLineWins) {
  EXPECT_EQ(Record::Load(dir_ + "/missing").size(), 0u);
  std::string path = dir_ + "/downloads.tsv";
  std::ofstream(path, std::ios::binary)
      << "1\t/d\ta.epub\thttp://h/old\t1\t1\n"
      << std::string("garbage\n\0\xff\n", 11) << "1\t/d\tb.epub\thttp://h/b\t2\t3\n"
      << "1\t/d\ta.epub\thttp://h/new\t4\t5\n"
      << "1\t/d\tc.epub\thttp://h/c\t6\t7";  // torn: no line end
  Record r = Record::Load(path);
  EXPECT_EQ(r.size(), 2u);
  ASSERT_NE(r.Find("/d", "a.epub"), nullptr);
  EXPECT_EQ(r.Find("/d", "a.epub")->href, "http://h/new");
  EXPECT_EQ(r.Find("/d", "b.epub")->size, 3);
  EXPECT_EQ(r.Find("/d", "c.epub"), nullptr);

  // An append after the torn line starts a line of its own.
  ASSERT_TRUE(Record::Append(path, Recorded{"/d", "e.epub", "http://h/e", 0, 9}));
  r = Record::Load(path);
  ASSERT_NE(r.Find("/d", "e.epub"), nullptr);
  EXPECT_EQ(r.Find("/d", "e.epub")->size, 9);
}

// A book the program downloaded counts as present by its record whatever
// the stated length; files it did not download keep the rule by size.
TEST_F(RecordTest, ResolveDestTrustsTheRecordForItsOwnFiles) {
  const std::string href = "http://h/get/epub/1", other = "http://h/get/epub/2";
  struct Case {
    const char* name;
    int64_t length;         // the link's stated length
    size_t on_disk;         // size of "Emma.epub"
    bool recorded;          // the record knows it, with the size on disk
    std::string rec_href;   // the link the record names
    std::string want_name;  // the candidate chosen
    bool want_exists;
  } cases[] = {
      {"length exact, unknown file", 1000, 1000, false, "", "Emma.epub", true},
      {"a few bytes over, unknown file", 1000, 1007, false, "", "Emma (2).epub", false},
      {"a few bytes over, recorded", 1000, 1007, true, href, "Emma.epub", true},
      {"a few bytes under, recorded", 1000, 990, true, href, "Emma.epub", true},
      {"KiB-rounded, recorded", 2048, 1900, true, href, "Emma.epub", true},
      {"no length, recorded", 0, 1900, true, href, "Emma [a9993e].epub", true},
      {"another book of the same name", 1000, 1000, true, other, "Emma (2).epub", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_ + "/books");
    std::string name = c.length > 0 ? "Emma.epub" : "Emma [a9993e].epub";
    Make("books/" + name, c.on_disk);
    std::string path = dir_ + "/record-" + std::to_string(&c - cases) + ".tsv";
    if (c.recorded) {
      ASSERT_TRUE(Record::Append(path, Recorded{dir_ + "/books", name, c.rec_href, c.length,
                                                static_cast<int64_t>(c.on_disk)}));
    }
    Record rec = Record::Load(path);
    auto got = resolveDest(dir_ + "/books", "Emma", "", "epub", c.length, "abc", &rec, href);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->path, dir_ + "/books/" + c.want_name);
    EXPECT_EQ(got->exists, c.want_exists);
  }
}

TEST_F(RecordTest, APresentBookStaysPresentAfterItsDownloadIsRecorded) {
  device::Noop dev(dir_);
  catalog::Entry e;
  e.Title = "Emma";
  e.Author = "Jane Austen";
  e.ID = "urn:emma";
  e.Kind = catalog::KindAcquisition;
  catalog::Link link{"http://opds-spec.org/acquisition", "http://h/get/epub/7",
                     "application/epub+zip", 1240};
  e.Links = {link};
  auto dest = resolveLink(dev, e, link);
  ASSERT_TRUE(dest);
  EXPECT_EQ(dest->path, dir_ + "/books/Jane Austen - Emma.epub");
  EXPECT_FALSE(dest->exists);

  // The server rewrote the book's metadata as it served it: 151 bytes more.
  Make("books/Jane Austen - Emma.epub", 1391);
  EXPECT_FALSE(entryPresent(dev, e));
  ASSERT_TRUE(recordDownload(dev, dest->path, link));
  EXPECT_TRUE(entryPresent(dev, e));
  EXPECT_EQ(recordPath(dev), dir_ + "/.opds/downloads.tsv");
  EXPECT_NE(ReadAll(recordPath(dev)).find("http://h/get/epub/7\t1240\t1391\n"), std::string::npos);

  // The same book listed by another feed with another stated length.
  catalog::Entry again = e;
  again.Links[0].Length = 1300;
  EXPECT_TRUE(entryPresent(dev, again));

  // A damaged record falls back to the rule by size.
  std::ofstream(recordPath(dev), std::ios::binary) << "\xff\xfe garbage";
  EXPECT_FALSE(entryPresent(dev, e));
}

}  // namespace
}  // namespace opds::library
