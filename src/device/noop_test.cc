/*
 * Checks the off-device folders and that its output and lifecycle calls behave as a plain
 * machine's should: Dir's mapping under the base path, one line per Logf, and Start, Reindex and
 * Stop that succeed and change nothing.
 */
#include "device/noop.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace opds::device {
namespace {

// The cases show that format matching is case-sensitive ("PDF" goes to books) and that JoinPath
// normalises the base: "./lib//x/." becomes "lib/x/books".
TEST(Noop, DirMapsTheTwoLibraryFoldersUnderBase) {
  struct Case {
    std::string base, format, want;
  } cases[] = {
      {"/tmp/lib", "pdf", "/tmp/lib/documents"},  {"/tmp/lib", "txt", "/tmp/lib/documents"},
      {"/tmp/lib", "azw3", "/tmp/lib/documents"}, {"/tmp/lib", "mobi", "/tmp/lib/documents"},
      {"/tmp/lib", "epub", "/tmp/lib/books"},     {"/tmp/lib", "bin", "/tmp/lib/books"},
      {"/tmp/lib", "", "/tmp/lib/books"},         {"/tmp/lib", "PDF", "/tmp/lib/books"},
      {"/tmp/lib/", "pdf", "/tmp/lib/documents"}, {"./lib//x/.", "cbz", "lib/x/books"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " " + c.format);
    EXPECT_EQ(Noop(c.base).Dir(c.format), c.want);
  }
  // The real device's folders, for comparison: the base replaces the storage root and the books
  // folder has another name.
  EXPECT_EQ(DestinationDir("pdf"), "/mnt/us/documents");
  EXPECT_EQ(DestinationDir("epub"), "/mnt/us/opds-books");
}

TEST(Noop, LogfWritesOneLineAndTheRestSucceeds) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  Noop noop("/x", out);
  noop.Logf("== %s", "Gutenberg");
  noop.Logf("%d new", 3);
  EXPECT_TRUE(noop.Start(Context::Background()));
  EXPECT_TRUE(noop.Reindex());
  noop.Stop();
  noop.Stop();
  // The rewind is the positioning call needed between writing the stream and reading it back.
  std::rewind(out);
  char buf[64] = {};
  // Reads at most 63 bytes, enough for the two expected lines.
  size_t n = std::fread(buf, 1, sizeof buf - 1, out);
  EXPECT_EQ(std::string(buf, n), "== Gutenberg\n3 new\n");
  std::fclose(out);
}

}  // namespace
}  // namespace opds::device
