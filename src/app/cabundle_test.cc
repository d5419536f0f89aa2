#include "app/cabundle.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testsupport/temp_dir.h"

namespace opds::app {
namespace {

using opds::testing::TempDir;

namespace fs = std::filesystem;

// What a path holds in a case: nothing, an empty file, a file with a
// certificate, or a folder.
enum class Entry { kMissing, kEmptyFile, kFile, kFolder };

class CaBundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    exe_dir_ = dir_ + "/extension";
    system_ = dir_ + "/etc/ssl/certs/ca-certificates.crt";
    fs::create_directories(exe_dir_);
    fs::create_directories(fs::path(system_).parent_path());
  }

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

  TempDir tmp_{"cabundle_test"};

  std::string dir_, exe_dir_, system_;
};

// The bundle and the device's store count together: the bundle brings
// today's roots to an old store, the store keeps a user's private CA.
TEST_F(CaBundleTest, BundleAndSystemStoreTogether) {
  struct Case {
    const char* name;
    Entry system, bundle;
    std::string want;
  };
  const std::string store = "-----BEGIN CERTIFICATE-----\nsystem\n";
  const std::string bundle = "-----BEGIN CERTIFICATE-----\nbundle";  // no final line end
  const std::vector<Case> cases = {
      {"both", Entry::kFile, Entry::kFile, bundle + "\n" + store},
      {"system store only", Entry::kFile, Entry::kMissing, store},
      {"system store missing", Entry::kMissing, Entry::kFile, bundle},
      {"system store empty", Entry::kEmptyFile, Entry::kFile, bundle},
      {"system store is a folder", Entry::kFolder, Entry::kFile, bundle},
      {"neither", Entry::kMissing, Entry::kMissing, ""},
      {"bundle empty", Entry::kMissing, Entry::kEmptyFile, ""},
      {"bundle is a folder", Entry::kEmptyFile, Entry::kFolder, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(system_, c.system);
    make(bundled(), c.bundle);
    if (c.system == Entry::kFile) std::ofstream(system_, std::ios::binary) << store;
    if (c.bundle == Entry::kFile) std::ofstream(bundled(), std::ios::binary) << bundle;
    EXPECT_EQ(CaBundle(exe_dir_, system_), c.want);
  }
}

TEST_F(CaBundleTest, SymlinkedSystemStoreCounts) {
  std::ofstream(dir_ + "/real.crt", std::ios::binary) << "real\n";
  fs::create_symlink(dir_ + "/real.crt", system_);
  std::ofstream(bundled(), std::ios::binary) << "bundle\n";
  EXPECT_EQ(CaBundle(exe_dir_, system_), "bundle\nreal\n");

  fs::remove(dir_ + "/real.crt");  // now a dangling link
  EXPECT_EQ(CaBundle(exe_dir_, system_), "bundle\n");
}

TEST_F(CaBundleTest, FolderWithTrailingSlashOrNoFolder) {
  std::ofstream(bundled(), std::ios::binary) << "bundle\n";
  EXPECT_EQ(CaBundle(exe_dir_ + "/", system_), "bundle\n");
  // An unknown folder must not turn into a path relative to the working
  // directory.
  fs::path cwd = fs::current_path();
  fs::current_path(exe_dir_);
  EXPECT_EQ(CaBundle("", system_), "");
  fs::current_path(cwd);
}

}  // namespace
}  // namespace opds::app
