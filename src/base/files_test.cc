/*
 * Tests the file helpers and TempFile against a temporary folder: MkdirAll's creation and blocking
 * errors, ReadFile's size cap and error texts, CleanPath and JoinPath cases, and TempFile's write,
 * sync, close and rename sequence.
 */
#include "base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/temp_file.h"
#include "testsupport/temp_dir.h"

namespace opds {
namespace {

using opds::testing::TempDir;

TEST(MkdirAll, CreatesParentsAndReportsWhatBlocksIt) {
  TempDir tmp("opds-files");
  const std::string dir = tmp.path();
  ASSERT_TRUE(MkdirAll(dir + "/a/b/c/", 0755));
  struct stat st {};
  ASSERT_EQ(stat((dir + "/a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // A folder that already exists succeeds at the first stat.
  EXPECT_TRUE(MkdirAll(dir + "/a/b", 0755));  // already there

  std::ofstream(dir + "/file") << "x";
  auto blocked = MkdirAll(dir + "/file/sub", 0755);
  ASSERT_FALSE(blocked);
  // The error names the first element that is not a folder, reached by the recursion on parents,
  // rather than the full path asked for.
  EXPECT_EQ(blocked.error().message(), "mkdir " + dir + "/file: not a directory");
}

class ReadFileTest : public ::testing::Test {
 protected:
  TempDir tmp_{"opds-read"};
  const std::string dir_ = tmp_.path();
};

TEST_F(ReadFileTest, ReadsToTheEndWithinTheCap) {
  const std::string path = dir_ + "/f";
  std::string big(100000, 'x');  // more than one read's buffer
  big += "end";
  std::ofstream(path) << big;
  struct Case {
    const char* name;
    size_t cap;
    bool ok;
  } cases[] = {
      {"exactly the size", big.size(), true},
      {"room to spare", 1u << 20, true},
      {"one byte short", big.size() - 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadFile(path, c.cap);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, big);
    } else {
      ASSERT_FALSE(got);
      // 100002 is not a multiple of 1024, so the cap is printed in bytes.
      EXPECT_EQ(got.error().message(), "read " + path + ": larger than 100002 bytes");
    }
  }
  // A cap of 65536 bytes takes exactly the first full buffer, and the next read crosses it.
  EXPECT_EQ(ReadFile(path, 64u << 10).error().message(), "read " + path + ": larger than 64 KiB");
  EXPECT_EQ(ReadFile(path, 3u << 20).value(), big);

  // Files of the kernel report no size but have content.
  auto proc = ReadFile("/proc/self/status", 1u << 20);
  ASSERT_TRUE(proc);
  EXPECT_NE(proc->find("Name:"), std::string::npos);
}

TEST_F(ReadFileTest, OpenAndReadErrorsNameTheFile) {
  auto missing = ReadFile(dir_ + "/none", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir_ + "/none: no such file or directory");
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotExist));

  auto folder = ReadFile(dir_, 10);
  ASSERT_FALSE(folder);
  // A folder opens read-only without error; the failure comes from read, with EISDIR.
  EXPECT_EQ(folder.error().message(), "read " + dir_ + ": is a directory");

  // ReadAll reads from the offset and leaves the descriptor open.
  std::ofstream(dir_ + "/f") << "abcdef";
  int fd = open((dir_ + "/f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(lseek(fd, 2, SEEK_SET), 2);
  // From offset 2 the remaining four bytes fit a cap of 4 exactly; the second call starts at the
  // end and gets an empty string.
  EXPECT_EQ(ReadAll(fd, "f", 4).value(), "cdef");
  EXPECT_EQ(ReadAll(fd, "f", 4).value(), "");
  close(fd);
}

TEST(Path, CleanAndJoin) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/a/./b/../c//d/", "/a/c/d"},
      {"/../x", "/x"},
      {"../x/..", ".."},
      {"", "."},
      {"a/../..", ".."},
      {"/", "/"},
      {"./", "."},
      // Already clean: given back as it is.
      {"a/b", "a/b"},
      {"/lib/documents/A - B.epub", "/lib/documents/A - B.epub"},
      {"a/.b/..c/...", "a/.b/..c/..."},
      {"..", ".."},
      // One step from clean.
      {"a/b/", "a/b"},
      {"a/.", "a"},
      {"/a/b/..", "/a"},
      {"a//b", "a/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
  // A trailing separator on a and a leading one on b make a doubled separator, which CleanPath
  // collapses.
  EXPECT_EQ(JoinPath("a/", "/b"), "a/b");
  EXPECT_EQ(JoinPath("", "b/"), "b");
  EXPECT_EQ(JoinPath("/lib", ""), "/lib");
  EXPECT_EQ(JoinPath("/lib", "../x"), "/x");
}

TEST(TempFile, WrittenBesideItsNameRenamedWholeOrRemoved) {
  TempDir tmp("opds-temp");
  const std::string dir = tmp.path();
  const std::string dest = dir + "/cover.jpg";
  std::string left;
  {
    TempFile t;
    ASSERT_EQ(t.Create(dest, 0644), 0);
    left = t.path();
    EXPECT_TRUE(left.starts_with(dest + ".") && left.ends_with(".part")) << left;
    // The temporary name is dest, a dot, 16 characters and ".part".
    EXPECT_EQ(left.size(), dest.size() + 1 + 16 + 5);
    EXPECT_EQ(t.Write("whole"), 0);
  }
  // Not renamed: gone, and the final name never appeared.
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_FALSE(std::filesystem::exists(dest));

  TempFile t;
  ASSERT_EQ(t.Create(dest, 0644), 0);
  ASSERT_EQ(t.Write("whole"), 0);
  ASSERT_EQ(t.Sync(), 0);
  ASSERT_EQ(t.Close(), 0);
  // Write, Sync, Close and then RenameTo put the complete content under the final name.
  ASSERT_EQ(t.RenameTo(dest), 0);
  std::ifstream in(dest);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "whole");
  // Only the renamed file is left: neither the first TempFile's temporary file nor this one's
  // temporary name remains.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);

  // A folder that cannot hold it: the system's error.
  TempFile none;
  // Create reports errno values directly, here ENOENT from the missing folder.
  EXPECT_EQ(none.Create(dir + "/missing/x.png", 0644), ENOENT);
}

}  // namespace
}  // namespace opds
