/*
 * Tests the feeds-file reader through Parse on in-memory text and through Load on real files.
 * Table cases each feed one input and compare the first error's message, the sources and the
 * settings, so every line rule shows up as an expected message or value. The fixture test covers
 * Load's outcomes: a readable file, a missing file, a folder, and bytes that read fine but parse
 * to a line error.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testsupport/temp_dir.h"

namespace opds::config {
namespace {

using opds::testing::TempDir;

// Feeds text to Parse through a stream, as Load does once it has read the whole file.
Loaded ParseText(const std::string& text) {
  std::istringstream in(text);
  return Parse(in);
}

// Empty when there is no error, so a case that expects success compares against an empty string.
std::string ErrorText(const Loaded& l) { return l.error ? l.error->message() : ""; }

TEST(Config, LineRulesAndMessages) {
  // Each case checks four things at once. The defaults "en" and 0 mean a line left Lang and
  // MaxPages alone, so a case spells them out only when its input sets them.
  struct Case {
    const char* name;
    std::string input;
    std::string want_error;
    std::vector<Source> want_sources;
    std::string want_lang = "en";
    int64_t want_max = 0;
  } cases[] = {
      {"empty file", "", "", {}},
      {"only comments and blanks", "# a\n\n   \n\t# b\n", "", {}},
      {"valid file",
       "# catalogs\nGutenberg | https://gutenberg.org/ebooks.opds/\n"
       "Home|http://nas:8080/opds|me:secret\nlang=vi\nmax-pages = 50\n",
       "",
       {{"Gutenberg", "https://gutenberg.org/ebooks.opds/", "", ""},
        {"Home", "http://nas:8080/opds", "me", "secret"}},
       "vi",
       50},
      {"crlf and no final line feed",
       "A|http://a\r\nB|http://b",
       "",
       {{"A", "http://a", "", ""}, {"B", "http://b", "", ""}}},
      {"bom then comment", "\xEF\xBB\xBF# hello\nA|u\n", "", {{"A", "u", "", ""}}},
      {"bom then source", "\xEF\xBB\xBF  A|u\n", "", {{"A", "u", "", ""}}},
      {"bom on line 2 stays text",
       "A|u\n\xEF\xBB\xBFlang=en\n",
       "line 2: unknown setting \"\\ufefflang\"",
       {{"A", "u", "", ""}}},
      {"empty third field", "A|u|\n", "", {{"A", "u", "", ""}}},
      {"fields after the third are ignored", "A|u|x:y|z|w\n", "", {{"A", "u", "x", "y"}}},
      {"two colons and spaces kept", "A|u| me :pa:ss \n", "", {{"A", "u", "me ", "pa:ss"}}},
      {"empty password", "A|u|me:\n", "", {{"A", "u", "me", ""}}},
      {"credentials start with colon", "A|u|:pw\n", "line 1: credentials must be user:pass", {}},
      {"credentials without colon", "A|u|mepw\n", "line 1: credentials must be user:pass", {}},
      {"empty name", " |u\n", "line 1: empty name", {}},
      {"empty url", "A| \n", "line 1: empty url", {}},
      {"empty name wins over empty url", "|\n", "line 1: empty name", {}},
      {"equals before bar is a source",
       "a=b|http://x?q=1#f\n",
       "",
       {{"a=b", "http://x?q=1#f", "", ""}}},
      {"neither bar nor equals", "hello\n", "line 1: expected name|url or lang=en", {}},
      {"lang in capitals", "LANG = VI\n", "", {}, "vi"},
      {"lang other", "lang=fr\n", "line 1: lang must be en or vi, not \"fr\"", {}},
      {"lang empty", "lang=\n", "line 1: lang must be en or vi, not \"\"", {}},
      {"max-pages zero",
       "max-pages=0\n",
       "line 1: max-pages must be a positive integer, not \"0\"",
       {}},
      {"max-pages negative",
       "max-pages=-3\n",
       "line 1: max-pages must be a positive integer, not \"-3\"",
       {}},
      {"max-pages word",
       "max-pages=Ten\n",
       "line 1: max-pages must be a positive integer, not \"ten\"",
       {}},
      {"max-pages plus", "max-pages=+7\n", "", {}, "en", 7},
      {"max-pages too big",
       "max-pages=99999999999999999999\n",
       "line 1: max-pages must be a positive integer, not \"99999999999999999999\"",
       {}},
      {"unknown key lower-cased", "Colour = Red\n", "line 1: unknown setting \"colour\"", {}},
      {"later setting replaces", "lang=vi\nlang=en\nmax-pages=3\nmax-pages=4\n", "", {}, "en", 4},
      {"first error only, later lines kept",
       "A|u\n\nbad\nlang=vi\nx=y\nB|v\n",
       "line 3: expected name|url or lang=en",
       {{"A", "u", "", ""}, {"B", "v", "", ""}},
       "vi"},
      {"hash inside is text", "A#1|http://x/#top\n", "", {{"A#1", "http://x/#top", "", ""}}},
      {"unicode blanks trimmed", "\xC2\xA0 A \xE3\x80\x80|u\n", "", {{"A", "u", "", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded got = ParseText(c.input);
    EXPECT_EQ(ErrorText(got), c.want_error);
    EXPECT_EQ(got.config.Sources, c.want_sources);
    EXPECT_EQ(got.config.Lang, c.want_lang);
    EXPECT_EQ(got.config.MaxPages, c.want_max);
  }
}

// sync-pages follows the max-pages rules: the key ignores case and a leading plus is accepted. A
// refused value leaves the field untouched at 0.
TEST(Config, SyncPagesSetting) {
  struct Case {
    std::string line, want_error;
    int64_t want;
  } cases[] = {
      {"sync-pages = 60", "", 60},
      {"Sync-Pages=+2", "", 2},
      {"sync-pages = 0", "line 1: sync-pages must be a positive integer, not \"0\"", 0},
      {"sync-pages = all", "line 1: sync-pages must be a positive integer, not \"all\"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Loaded got = ParseText(c.line + "\n");
    EXPECT_EQ(ErrorText(got), c.want_error);
    EXPECT_EQ(got.config.SyncPages, c.want);
  }
  // Without the setting the field stays 0, which Config documents as not set.
  EXPECT_EQ(ParseText("A|u\n").config.SyncPages, 0);
}

// Both ends of 0..kMaxRequestGapMs are accepted. Anything outside that range, or anything that is
// not a plain integer such as "0.5s", gets the same message and leaves the field at 0.
TEST(Config, RequestGapSetting) {
  struct Case {
    std::string line, want_error;
    int64_t want;
  } cases[] = {
      {"request-gap = 300", "", 300},
      {"Request-Gap=0", "", 0},
      {"request-gap = 60000", "", 60000},
      {"request-gap = 60001",
       "line 1: request-gap must be milliseconds from 0 to 60000, not \"60001\"", 0},
      {"request-gap = -1", "line 1: request-gap must be milliseconds from 0 to 60000, not \"-1\"",
       0},
      {"request-gap = 0.5s",
       "line 1: request-gap must be milliseconds from 0 to 60000, not \"0.5s\"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Loaded got = ParseText(c.line + "\n");
    EXPECT_EQ(ErrorText(got), c.want_error);
    EXPECT_EQ(got.config.RequestGapMs, c.want);
  }
  EXPECT_EQ(ParseText("A|u\n").config.RequestGapMs, 0);
}

// The value is lower-cased before it is checked and stored, hence "router.lan". The port starts
// after the last colon. So "::1:53" has host "::1", which contains a colon but no brackets and is
// refused, while "[::1]:53" keeps its bracketed host.
TEST(Config, ProbeSetting) {
  struct Case {
    std::string value, want_error, want_probe;
  } cases[] = {
      {"127.0.0.1:5353", "", "127.0.0.1:5353"},
      {"Router.LAN:53", "", "router.lan:53"},
      {"[::1]:53", "", "[::1]:53"},
      {"1.1.1.1", "line 1: probe must be host:port, not \"1.1.1.1\"", ""},
      {":53", "line 1: probe must be host:port, not \":53\"", ""},
      {"host:0", "line 1: probe must be host:port, not \"host:0\"", ""},
      {"host:65536", "line 1: probe must be host:port, not \"host:65536\"", ""},
      {"::1:53", "line 1: probe must be host:port, not \"::1:53\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Loaded got = ParseText("probe = " + c.value + "\n");
    EXPECT_EQ(ErrorText(got), c.want_error);
    EXPECT_EQ(got.config.Probe, c.want_probe);
  }
}

// The limit counts the line feed: 65535 bytes plus the LF fit, and one more byte before the LF
// stops the read.
TEST(Config, LineLengthLimit) {
  std::string fits(65536 - 4, 'x');  // "A|u" + this + LF = 65536 bytes
  Loaded ok = ParseText("A|u" + fits + "\nB|v\n");
  EXPECT_EQ(ErrorText(ok), "");
  EXPECT_EQ(ok.config.Sources.size(), 2u);

  Loaded bad = ParseText("A|u\nlang=vi\nB|v" + fits + "x\nC|w\n");
  EXPECT_EQ(ErrorText(bad), "read config: line 3: longer than 65536 bytes");
  EXPECT_EQ(bad.config.Sources.size(), 1u);  // what came before the failure
  EXPECT_EQ(bad.config.Lang, "vi");
}

// dir_ is initialised from tmp_. That works only because tmp_ is declared first and members are
// built in declaration order.
class ConfigFile : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& content) {
    return tmp_.Write(name, content);
  }
  TempDir tmp_{"opds-config"};
  const std::string dir_ = tmp_.path();
};

TEST_F(ConfigFile, LoadReadsTheFileOrSaysWhyNot) {
  Loaded good = Load(Write("feeds.conf", "A|http://a\nlang=vi\n"));
  EXPECT_FALSE(good.error);
  EXPECT_EQ(good.config.Sources.size(), 1u);

  // A missing file fails at open. The error keeps its kind, and the Config keeps its defaults.
  Loaded missing = Load(dir_ + "/none.conf");
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->message(),
            "open config: open " + dir_ + "/none.conf: no such file or directory");
  EXPECT_TRUE(missing.error->Is(ErrorKind::kNotExist));
  EXPECT_TRUE(missing.config.Sources.empty());
  EXPECT_EQ(missing.config.Lang, "en");

  // Opening a folder read-only succeeds, so the failure comes at the read, with the system's
  // errno-bearing error passed through.
  Loaded folder = Load(dir_);
  ASSERT_TRUE(folder.error);
  EXPECT_EQ(folder.error->message(), "read config: read " + dir_ + ": is a directory");

  // These bytes contain neither a bar nor an equals sign, so they reach ParseSetting and come back
  // as an ordinary line error.
  Loaded binary = Load(Write("bin", std::string("\x7f"
                                                "ELF\x02\x01\x01\0\0\0",
                                                10)));
  ASSERT_TRUE(binary.error);
  EXPECT_EQ(binary.error->message(), "line 1: expected name|url or lang=en");
}

}  // namespace
}  // namespace opds::config
