/*
 * Tests the fbink lookup against a temporary folder holding one file of each kind: plain,
 * executable by owner, group or others only, a link, a dangling link, a subfolder and a FIFO. The
 * fixture can point PATH elsewhere and puts it back afterward. The resolve test injects a PATH
 * lookup that records each name asked for.
 */
#include "ui/find_fbink.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "testsupport/temp_dir.h"

namespace opds::ui {
namespace {

// A fresh folder with files of every kind the lookup must tell apart.
class FbinkTest : public ::testing::Test {
 protected:
  // Each file other than "plain" has exactly one class's execute bit: 0744 for the owner, 0614 for
  // the group, 0601 for others.
  void SetUp() override {
    std::filesystem::create_directory(dir_ + "/folder");
    ASSERT_EQ(chmod((dir_ + "/folder").c_str(), 0755), 0);
    file("plain", 0644);
    file("owner", 0744);
    file("group", 0614);
    file("others", 0601);
    ASSERT_EQ(symlink("owner", (dir_ + "/link").c_str()), 0);
    ASSERT_EQ(symlink("gone", (dir_ + "/dangling").c_str()), 0);
    ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0777), 0);
  }
  // PATH is restored only when setPath changed it.
  void TearDown() override {
    if (old_path_) setenv("PATH", old_path_->c_str(), 1);
  }
  void file(const std::string& name, mode_t mode) {
    std::ofstream(dir_ + "/" + name) << "#!/bin/sh\n";
    ASSERT_EQ(chmod((dir_ + "/" + name).c_str(), mode), 0);
  }
  void setPath(const std::string& value) {
    // PATH is saved once, before the first change; an unset PATH is saved as empty.
    if (!old_path_) old_path_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", value.c_str(), 1);
  }

  // tmp_ is declared before dir_, so the folder exists before its path is copied.
  const opds::testing::TempDir tmp_{"fbink"};
  const std::string dir_ = tmp_.path();
  std::optional<std::string> old_path_;
};

// "none" does not exist; "link" points at the owner-executable file.
TEST_F(FbinkTest, IsExecutableFileWantsARegularFileWithAnyExecuteBit) {
  struct Case {
    const char* name;
    bool want;
  } cases[] = {
      {"plain", false},    {"owner", true},   {"group", true}, {"others", true}, {"link", true},
      {"dangling", false}, {"folder", false}, {"fifo", false}, {"none", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isExecutableFile(dir_ + "/" + c.name), c.want);
  }
}

TEST_F(FbinkTest, ResolveTriesCandidatesInOrderThenThePath) {
  std::vector<std::string> looked;
  // Builds a lookup that records each name it is asked for, and fails when given "fail".
  auto lookPath = [&](std::string found) {
    return [&looked, found](const std::string& name) -> Result<std::string> {
      looked.push_back(name);
      if (found == "fail")
        return Unexpected(Error("exec: \"fbink\": executable file not found in $PATH"));
      return found;
    };
  };
  const std::vector<std::string> skipped = {dir_ + "/folder", dir_ + "/plain", dir_ + "/none"};

  // The folder is skipped and "group" wins before "owner" is reached; PATH is never consulted, so
  // nothing is recorded.
  auto first = resolveFbink({dir_ + "/folder", dir_ + "/group", dir_ + "/owner"}, isExecutableFile,
                            lookPath("/usr/bin/fbink"));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, dir_ + "/group");
  EXPECT_TRUE(looked.empty());

  auto onPath = resolveFbink(skipped, isExecutableFile, lookPath("/usr/bin/fbink"));
  ASSERT_TRUE(onPath);
  EXPECT_EQ(*onPath, "/usr/bin/fbink");
  EXPECT_EQ(looked, std::vector<std::string>{"fbink"});

  // A failing lookup and an empty result give the same error.
  for (const char* found : {"fail", ""}) {
    SCOPED_TRACE(found);
    auto none = resolveFbink(skipped, isExecutableFile, lookPath(found));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "fbink not found (tried " + dir_ + "/folder, " + dir_ +
                                          "/plain, " + dir_ + "/none and PATH)");
    // The cause is the unwrapped base error.
    ASSERT_NE(none.error().cause(), nullptr);
    EXPECT_EQ(none.error().cause()->message(), "fbink not found");
  }
}

// Skips when a real install path exists, since findFbink would return it.
TEST_F(FbinkTest, FindFbinkFallsBackToThePathAndNamesBothCandidates) {
  for (const auto& c : fbinkCandidates()) {
    if (isExecutableFile(c)) GTEST_SKIP() << c << " is installed on this machine";
  }
  EXPECT_EQ(fbinkCandidates(),
            (std::vector<std::string>{"/mnt/us/libkh/bin/fbink", "/var/local/kmc/bin/fbink"}));
  std::filesystem::create_directory(dir_ + "/bin");
  // PATH now holds a plain file's folder and an empty bin, so nothing is found.
  setPath(dir_ + "/folder:" + dir_ + "/bin");
  auto none = findFbink();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "fbink not found (tried /mnt/us/libkh/bin/fbink, /var/local/kmc/bin/fbink and PATH)");

  // Once bin/fbink exists with execute bits, findFbink finds it through the PATH set above.
  std::filesystem::copy_file(dir_ + "/owner", dir_ + "/bin/fbink");
  ASSERT_EQ(chmod((dir_ + "/bin/fbink").c_str(), 0755), 0);
  auto found = findFbink();
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, dir_ + "/bin/fbink");
}

}  // namespace
}  // namespace opds::ui
