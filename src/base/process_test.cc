#include "base/process.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace opds {
namespace {

TEST(Process, ExitStatusOutputAndMissingPrograms) {
  EXPECT_TRUE(RunProcess({"true"}));
  auto fail = RunProcess({"false"});
  ASSERT_FALSE(fail);
  EXPECT_EQ(fail.error().message(), "exit status 1");

  std::string out;
  ASSERT_TRUE(RunProcess({"echo", " 1 "}, &out));
  EXPECT_EQ(out, " 1 \n");

  auto missing = RunProcess({"no-such-tool-anywhere"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "exec: \"no-such-tool-anywhere\": executable file not found in $PATH");

  auto bad_path = RunProcess({"/nonexistent/tool"});
  ASSERT_FALSE(bad_path);
  EXPECT_EQ(bad_path.error().message(),
            "fork/exec /nonexistent/tool: no such file or directory");

  auto killed = RunProcess({"sh", "-c", "kill -9 $$"});
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().message(), "signal: killed");
}

TEST(Process, StandardInputIsNotConnected) {
  std::string out;
  ASSERT_TRUE(RunProcess({"sh", "-c", "cat; echo done"}, &out));
  EXPECT_EQ(out, "done\n");
}

}  // namespace
}  // namespace opds
