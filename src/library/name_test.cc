/*
 * Tests the file-name rules and destination lookup against real files in temporary folders. The
 * safeName cases cover cleaning, trimming, and cutting by code points and by bytes, and create the
 * longest derived name to prove the file system takes it. The ResolveDest fixture adds files of
 * chosen sizes one step at a time and checks how the chosen path and its exists flag follow. The
 * last test points a device::Noop at the same folder to check destFor and entryPresent.
 */
#include "library/name.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "device/noop.h"
#include "testsupport/temp_dir.h"

namespace opds::library {
namespace {

using opds::testing::TempDir;

TEST(SafeName, CleansJoinsAndCuts) {
  // 130 code points of 160 bytes: the cut is at 120 code points.
  std::string long_cyrillic = std::string(100, 'a');
  // "Ж" is two bytes in UTF-8, so this title is 100 + 30×2 = 160 bytes.
  for (int i = 0; i < 30; ++i) long_cyrillic += "Ж";
  // The expected cut: 100 + 20 = 120 code points, 140 bytes.
  std::string cut_cyrillic = std::string(100, 'a');
  for (int i = 0; i < 20; ++i) cut_cyrillic += "Ж";
  std::string spaced = std::string(119, 'a') + " b";  // the cut leaves a trailing blank
  struct Case {
    const char* name;
    std::string title, author, format, want;
  } cases[] = {
      {"author first", "Pride and Prejudice", "Jane Austen", "epub",
       "Jane Austen - Pride and Prejudice.epub"},
      {"forbidden characters", "What? Yes: No", "", "pdf", "What_ Yes_ No.pdf"},
      {"author without title", "", "Jane Austen", "epub", "untitled.epub"},
      {"dots and spaces only", "  ...  ", "", "mobi", "untitled.mobi"},
      {"blanks between dots are no name", " . . ", "", "mobi", "untitled.mobi"},
      {"trimmed before joining", "  Emma  ", "\tJane Austen ", "epub", "Jane Austen - Emma.epub"},
      {"control character", "A\tB", "", "txt", "A_B.txt"},
      {"all nine", "a/b\\c:d*e?f\"g<h>i|j", "", "bin", "a_b_c_d_e_f_g_h_i_j.bin"},
      {"dots removed after trimming, blanks kept", ". x .", "", "epub", " x .epub"},
      {"del and unicode kept", "Tiếng\x7fViệt", "", "epub", "Tiếng\x7fViệt.epub"},
      {"invalid utf-8 replaced", "a\xff", "", "epub", "a\xEF\xBF\xBD.epub"},
      {"cut at 120 code points", long_cyrillic, "", "epub", cut_cyrillic + ".epub"},
      {"trimmed again after the cut", spaced, "", "epub", std::string(119, 'a') + ".epub"},
      {"path traversal is harmless", "../../etc/passwd", "", "txt", "_.._etc_passwd.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(safeName(c.title, c.author, c.format), c.want);
  }
  // The first six hex digits of the SHA-1 of "abc"; the same token appears in the suffix names
  // below.
  EXPECT_EQ(idToken("abc"), "a9993e");
}

// n copies of s joined, used to build titles of multi-byte characters.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Long names in scripts of several bytes a character are cut so that every
// name derived from them (" [token]", " (21)", ".part.meta") still fits the
// 255 bytes of a file name, and never inside a character.
TEST(SafeName, LongNamesFitTheFileSystemWithEverySuffix) {
  struct Case {
    const char* name;
    // want_stem is the expected name without its "." and format.
    std::string title, author, format, want_stem;
  } cases[] = {
      {"CJK, 3 bytes each", Repeat("漢", 200), "", "epub", Repeat("漢", 75)},
      {"emoji, 4 bytes each", Repeat("😀", 130), "", "epub", Repeat("😀", 56)},
      {"author and title", Repeat("字", 40), Repeat("作", 40), "pdf",
       Repeat("作", 40) + " - " + Repeat("字", 34)},
      {"Latin stays at 120 characters", Repeat("a", 130), "", "epub", Repeat("a", 120)},
      {"a long format leaves less room", Repeat("é", 130), "", "averylongformat", Repeat("é", 107)},
  };
  TempDir tmp("opds-name");
  const std::string dir = tmp.path();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = safeName(c.title, c.author, c.format);
    EXPECT_EQ(name, c.want_stem + "." + c.format);
    // The longest name the stem can yield, for example in the CJK case 75×3 = 225 bytes, plus 15
    // for " [a9993e] (21).", 4 for "epub" and 10 for ".part.meta", giving 254.
    std::string longest = c.want_stem + " [a9993e] (21)." + c.format + ".part.meta";
    EXPECT_LE(longest.size(), 255u);
    std::string path = dir + "/" + longest;
    // Creating the file checks the limit on a real file system, not only the byte count.
    std::ofstream out(path);
    EXPECT_TRUE(out.good()) << "cannot create " << longest.size() << " bytes";
  }
}

class ResolveDest : public ::testing::Test {
 protected:
  void Make(const std::string& name, size_t size) {
    // Truncates any earlier file; its size is what resolveDest compares with the stated length.
    std::ofstream(dir_ + "/" + name, std::ios::binary) << std::string(size, 'x');
  }
  TempDir tmp_{"opds-name"};
  // Declared after tmp_, so the folder exists before its path is read here.
  const std::string dir_ = tmp_.path();
};

TEST_F(ResolveDest, StatedLengthPicksMatchingOrFreeName) {
  auto fresh = resolveDest(dir_, "Emma", "", "epub", 1000, "id");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->path, dir_ + "/Emma.epub");
  EXPECT_FALSE(fresh->exists);

  // One byte short of the stated 1000: another book, so the name moves to "(2)".
  Make("Emma.epub", 999);
  auto second = resolveDest(dir_, "Emma", "", "epub", 1000, "id");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->path, dir_ + "/Emma (2).epub");
  EXPECT_FALSE(second->exists);

  // The right size under the suffixed name: this is the book.
  Make("Emma (2).epub", 1000);
  auto present = resolveDest(dir_, "Emma", "", "epub", 1000, "id");
  ASSERT_TRUE(present);
  EXPECT_EQ(present->path, dir_ + "/Emma (2).epub");
  EXPECT_TRUE(present->exists);
}

TEST_F(ResolveDest, GivesUpAfterTwentySuffixes) {
  Make("Emma.epub", 1);
  // Together with Emma.epub, all 21 names are taken at a size other than 1000.
  for (int n = 2; n <= 21; ++n) Make("Emma (" + std::to_string(n) + ").epub", 1);
  auto r = resolveDest(dir_, "Emma", "", "epub", 1000, "id");
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().message(),
      "resolveDest: \"Emma.epub\" still collides on size after 20 suffixed attempts; giving up "
      "rather than looping");
}

TEST_F(ResolveDest, UnstatedLengthUsesTheIdToken) {
  // Without a stated length the size is not compared, so 5 bytes still counts.
  Make("Emma [a9993e].epub", 5);
  // The id is trimmed before hashing, giving the same token as idToken("abc").
  auto r = resolveDest(dir_, "Emma", "", "epub", 0, "  abc ");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, dir_ + "/Emma [a9993e].epub");
  EXPECT_TRUE(r->exists);

  Make("Emma.epub", 5);
  // A negative length is unstated too, and a blank id adds no token, so the plain name is used.
  auto no_id = resolveDest(dir_, "Emma", "", "epub", -1, " ");
  ASSERT_TRUE(no_id);
  EXPECT_EQ(no_id->path, dir_ + "/Emma.epub");
  EXPECT_TRUE(no_id->exists);

  // A missing folder is no error: the path is returned as not yet there.
  auto missing_dir = resolveDest(dir_ + "/nope", "Emma", "", "bin", 0, "");
  ASSERT_TRUE(missing_dir);
  EXPECT_EQ(missing_dir->path, dir_ + "/nope/Emma.bin");
  EXPECT_FALSE(missing_dir->exists);
}

TEST_F(ResolveDest, OnlyARegularFileIsTheBook) {
  Make("elsewhere.epub", 1000);
  std::filesystem::create_directory(dir_ + "/Emma.epub");
  // The link's target has the stated size, yet the link does not count as the book.
  std::filesystem::create_symlink(dir_ + "/elsewhere.epub", dir_ + "/Emma (2).epub");
  // Both with and without a stated length, the folder and the link are skipped.
  for (int64_t length : {0, 1000}) {
    SCOPED_TRACE(length);
    auto r = resolveDest(dir_, "Emma", "", "epub", length, "");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->path, dir_ + "/Emma (3).epub");
    EXPECT_FALSE(r->exists);
  }
  Make("Emma (3).epub", 1000);
  auto r = resolveDest(dir_, "Emma", "", "epub", 1000, "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, dir_ + "/Emma (3).epub");
  EXPECT_TRUE(r->exists);
}

TEST_F(ResolveDest, EntryPresentFollowsThePreferredFormatAndItsStatedLength) {
  device::Noop dev(dir_);
  catalog::Entry e;
  e.Title = "Emma";
  e.Author = "Jane Austen";
  e.ID = "urn:emma";
  e.Kind = catalog::KindAcquisition;
  e.Links = {{"http://opds-spec.org/acquisition", "http://h/emma.epub", "application/epub+zip", 0},
             {"http://opds-spec.org/acquisition", "http://h/emma.mobi",
              "application/x-mobipocket-ebook", 7}};
  auto dest = destFor(dev, e);
  ASSERT_TRUE(dest);
  EXPECT_EQ(dest->format, "mobi");
  EXPECT_EQ(dest->folder, dir_ + "/documents");
  EXPECT_EQ(dest->link.Href, "http://h/emma.mobi");

  // The documents folder does not exist yet, so nothing is present.
  EXPECT_FALSE(entryPresent(dev, {}, e));
  std::filesystem::create_directories(dir_ + "/documents");
  // The mobi link states 7 bytes, so this 6-byte file is another book.
  Make("documents/Jane Austen - Emma.mobi", 6);  // another size: not this book
  EXPECT_FALSE(entryPresent(dev, {}, e));
  // The plain name is held by the 6-byte file, so the book is looked for under "(2)".
  Make("documents/Jane Austen - Emma (2).mobi", 7);
  EXPECT_TRUE(entryPresent(dev, {}, e));

  catalog::Entry nav = e;
  nav.Kind = catalog::KindNavigation;
  // A navigation entry has no acquisition link: no destination, and never present.
  nav.Links = {{"subsection", "http://h/more", "", 0}};
  EXPECT_FALSE(destFor(dev, nav));
  EXPECT_FALSE(entryPresent(dev, {}, nav));
}

}  // namespace
}  // namespace opds::library
