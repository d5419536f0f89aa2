#include "app/cabundle.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace opds::app {
namespace {

namespace fs = std::filesystem;

// What a path holds in a case: nothing, an empty file, a file with a
// certificate, or a folder.
enum class Entry { kMissing, kEmptyFile, kFile, kFolder };

class CaBundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cabundle_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    exe_dir_ = dir_ + "/extension";
    system_ = dir_ + "/etc/ssl/certs/ca-certificates.crt";
    fs::create_directories(exe_dir_);
    fs::create_directories(fs::path(system_).parent_path());
  }
  void TearDown() override { fs::remove_all(dir_); }

  static void make(const std::string& path, Entry e) {
    fs::remove_all(path);
    switch (e) {
      case Entry::kMissing:
        break;
      case Entry::kEmptyFile:
        std::ofstream(path, std::ios::binary).flush();
        break;
      case Entry::kFile:
        std::ofstream(path, std::ios::binary) << "-----BEGIN CERTIFICATE-----\n";
        break;
      case Entry::kFolder:
        fs::create_directories(path);
        break;
    }
  }

  std::string bundled() const { return exe_dir_ + "/ca-certificates.crt"; }

  std::string dir_, exe_dir_, system_;
};

TEST_F(CaBundleTest, SystemStoreWinsAndBundleFillsInWhenItIsMissingOrEmpty) {
  struct Case {
    const char* name;
    Entry system, bundle;
    bool want_bundle;
  };
  const std::vector<Case> cases = {
      {"system store present", Entry::kFile, Entry::kFile, false},
      {"system store present, no bundle", Entry::kFile, Entry::kMissing, false},
      {"system store missing", Entry::kMissing, Entry::kFile, true},
      {"system store empty", Entry::kEmptyFile, Entry::kFile, true},
      {"system store is a folder", Entry::kFolder, Entry::kFile, true},
      {"neither", Entry::kMissing, Entry::kMissing, false},
      {"bundle empty", Entry::kMissing, Entry::kEmptyFile, false},
      {"bundle is a folder", Entry::kEmptyFile, Entry::kFolder, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(system_, c.system);
    make(bundled(), c.bundle);
    EXPECT_EQ(CaBundle(exe_dir_, system_), c.want_bundle ? bundled() : "");
  }
}

TEST_F(CaBundleTest, SymlinkedSystemStoreCounts) {
  make(dir_ + "/real.crt", Entry::kFile);
  fs::create_symlink(dir_ + "/real.crt", system_);
  make(bundled(), Entry::kFile);
  EXPECT_EQ(CaBundle(exe_dir_, system_), "");

  fs::remove(dir_ + "/real.crt");  // now a dangling link
  EXPECT_EQ(CaBundle(exe_dir_, system_), bundled());
}

TEST_F(CaBundleTest, FolderWithTrailingSlashOrNoFolder) {
  make(bundled(), Entry::kFile);
  EXPECT_EQ(CaBundle(exe_dir_ + "/", system_), bundled());
  // An unknown folder must not turn into a path relative to the working
  // directory.
  fs::path cwd = fs::current_path();
  fs::current_path(exe_dir_);
  EXPECT_EQ(CaBundle("", system_), "");
  fs::current_path(cwd);
}

}  // namespace
}  // namespace opds::app
