/*
 * Runs real system programs (true, false, echo and sh, found through PATH) to check RunProcess's
 * error texts and output capture, and checks IsExecutableFile against files with chosen permission
 * bits.
 */
#include "base/process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "testsupport/temp_dir.h"

namespace opds {
namespace {

using opds::testing::TempDir;

TEST(Process, ExitStatusOutputAndMissingPrograms) {
  EXPECT_TRUE(RunProcess({"true"}));
  auto fail = RunProcess({"false"});
  ASSERT_FALSE(fail);
  EXPECT_EQ(fail.error().message(), "exit status 1");

  std::string out;
  ASSERT_TRUE(RunProcess({"echo", " 1 "}, &out));
  // The captured output keeps the spaces and the line feed exactly.
  EXPECT_EQ(out, " 1 \n");

  auto missing = RunProcess({"no-such-tool-anywhere"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "exec: \"no-such-tool-anywhere\": executable file not found in $PATH");

  auto bad_path = RunProcess({"/nonexistent/tool"});
  ASSERT_FALSE(bad_path);
  // The access check before spawning gives the no such file message rather than a bare exit
  // status.
  EXPECT_EQ(bad_path.error().message(), "fork/exec /nonexistent/tool: no such file or directory");

  // The shell kills itself with SIGKILL, which is reported by its name.
  auto killed = RunProcess({"sh", "-c", "kill -9 $$"});
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().message(), "signal: killed");
}

TEST(Process, IsExecutableFileWantsARegularFileWithAnExecuteBit) {
  TempDir tmp("opds-exec");
  const std::string dir = tmp.path();
  struct Case {
    const char* name;
    std::filesystem::perms perms;
    bool want;
  } cases[] = {
      {"owner may run", std::filesystem::perms::owner_all, true},
      {"others may run", std::filesystem::perms::owner_read | std::filesystem::perms::others_exec,
       true},
      {"no execute bit", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/tool";
    std::ofstream(path) << "#!/bin/sh\n";
    std::filesystem::permissions(path, c.perms);
    EXPECT_EQ(IsExecutableFile(path), c.want);
    std::filesystem::remove(path);
  }
  EXPECT_FALSE(IsExecutableFile(dir));  // a folder has execute bits too
  EXPECT_FALSE(IsExecutableFile(dir + "/missing"));
}

TEST(Process, StandardInputIsNotConnected) {
  std::string out;
  // cat reads /dev/null and ends at once, so only done is captured; a connected input could leave
  // it waiting.
  ASSERT_TRUE(RunProcess({"sh", "-c", "cat; echo done"}, &out));
  EXPECT_EQ(out, "done\n");
}

}  // namespace
}  // namespace opds
