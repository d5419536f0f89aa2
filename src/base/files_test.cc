#include "base/files.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace opds {
namespace {

TEST(MkdirAll, CreatesParentsAndReportsWhatBlocksIt) {
  char tmpl[] = "/tmp/opds-files-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  ASSERT_TRUE(MkdirAll(dir + "/a/b/c/", 0755));
  struct stat st {};
  ASSERT_EQ(stat((dir + "/a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(MkdirAll(dir + "/a/b", 0755));  // already there

  std::ofstream(dir + "/file") << "x";
  auto blocked = MkdirAll(dir + "/file/sub", 0755);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "mkdir " + dir + "/file: not a directory");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace opds
