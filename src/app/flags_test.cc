/*
 * Tests ParseFlags against a table of argument lists and expected outcomes, errors and Flags
 * values. Also checks that Usage lists the flags in table order and includes their help text and
 * the config default.
 */
#include "app/flags.h"

#include <gtest/gtest.h>

namespace opds::app {
namespace {

using Outcome = ParsedFlags::Outcome;

TEST(Flags, CommandLineRules) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Outcome outcome;
    // Aggregate order is config, local, dry_run, limit, browse, version; an empty {} means every
    // default.
    Flags want;
    std::string error;
  } cases[] = {
      {"defaults", {}, Outcome::kRun, {}, ""},
      {"all flags, one and two dashes",
       {"-config", "/x.conf", "--local=/tmp/l", "-dry-run", "--limit", "3", "-browse", "--version"},
       Outcome::kRun,
       {"/x.conf", "/tmp/l", true, 3, true, true},
       ""},
      {"bool with = value",
       {"-dry-run=false", "-browse=1", "-version=F"},
       Outcome::kRun,
       {kDefaultConfigPath, "", false, 0, true, false},
       ""},
      {"bool does not take the next argument",
       {"-dry-run", "false", "-limit", "4"},
       Outcome::kRun,
       {kDefaultConfigPath, "", true, 0, false, false},
       ""},
      {"stops at the first non-flag",
       {"-limit=2", "extra", "-bogus"},
       Outcome::kRun,
       {kDefaultConfigPath, "", false, 2, false, false},
       ""},
      {"stops after --", {"--", "-bogus"}, Outcome::kRun, {}, ""},
      {"a lone dash is not a flag", {"-", "-bogus"}, Outcome::kRun, {}, ""},
      {"last value wins",
       {"-limit", "1", "-limit=5"},
       Outcome::kRun,
       {kDefaultConfigPath, "", false, 5, false, false},
       ""},
      {"negative and prefixed numbers",
       {"-limit", "-3"},
       Outcome::kRun,
       {kDefaultConfigPath, "", false, -3, false, false},
       ""},
      {"hex limit",
       {"-limit=0x10"},
       Outcome::kRun,
       {kDefaultConfigPath, "", false, 16, false, false},
       ""},
      {"empty string value", {"-local="}, Outcome::kRun, {}, ""},
      {"help", {"-h"}, Outcome::kHelp, {}, ""},
      {"help with two dashes", {"--help", "-bogus"}, Outcome::kHelp, {}, ""},
      {"unknown flag", {"-colour"}, Outcome::kError, {}, "flag provided but not defined: -colour"},
      {"unknown after good",
       {"-version", "--nope=1"},
       Outcome::kError,
       {},
       "flag provided but not defined: -nope"},
      {"missing value", {"-config"}, Outcome::kError, {}, "flag needs an argument: -config"},
      {"bad int",
       {"-limit", "ten"},
       Outcome::kError,
       {},
       "invalid value \"ten\" for flag -limit: parse error"},
      {"int out of range",
       {"-limit=99999999999999999999"},
       Outcome::kError,
       {},
       "invalid value \"99999999999999999999\" for flag -limit: value out of range"},
      {"bad bool",
       {"-browse=yes"},
       Outcome::kError,
       {},
       "invalid boolean value \"yes\" for -browse: parse error"},
      {"three dashes", {"---limit=1"}, Outcome::kError, {}, "bad flag syntax: ---limit=1"},
      {"equals without name", {"-=1"}, Outcome::kError, {}, "bad flag syntax: -=1"},
  };
  for (const auto& c : cases) {
    // Tags each failure with the case's name, because all cases run inside one test.
    SCOPED_TRACE(c.name);
    ParsedFlags got = ParseFlags(c.args);
    EXPECT_EQ(got.outcome, c.outcome);
    EXPECT_EQ(got.error, c.error);
    // For help and errors only the outcome and message are compared, since the flags may be partly
    // filled.
    if (c.outcome != Outcome::kRun) continue;
    EXPECT_EQ(got.flags.config, c.want.config);
    EXPECT_EQ(got.flags.local, c.want.local);
    EXPECT_EQ(got.flags.dry_run, c.want.dry_run);
    EXPECT_EQ(got.flags.limit, c.want.limit);
    EXPECT_EQ(got.flags.browse, c.want.browse);
    EXPECT_EQ(got.flags.version, c.want.version);
  }
}

TEST(Flags, UsageListsTheFlagsInOrder) {
  std::string usage = Usage("opds");
  const char* order[] = {"-config string", "-local string", "-dry-run",
                         "-limit int",     "-browse",       "-version"};
  // Each search starts where the previous flag was found, so the flags must appear in this order.
  size_t at = 0;
  for (const char* flag : order) {
    size_t found = usage.find(flag, at);
    ASSERT_NE(found, std::string::npos) << flag;
    at = found;
  }
  EXPECT_NE(usage.find("stop after this many new books (0 means unlimited)"), std::string::npos);
  // The config default is quoted as Usage prints it with %q.
  EXPECT_NE(usage.find("(default \"/mnt/us/extensions/opds/feeds.conf\")"), std::string::npos);
}

}  // namespace
}  // namespace opds::app
