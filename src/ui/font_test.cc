/*
 * Tests the default font list and ResolveFont against a temporary folder holding a folder named
 * like a font, a normal file, an unreadable empty file, and a working and a dangling link.
 */
#include "ui/font.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testsupport/temp_dir.h"

namespace opds::ui {
namespace {

using opds::testing::TempDir;

// Both the paths and their order must match exactly.
TEST(Font, DefaultCandidatesAreTheSystemFontsInOrder) {
  EXPECT_EQ(DefaultFontCandidates(),
            (std::vector<std::string>{"/usr/java/lib/fonts/Bookerly-Regular.ttf",
                                      "/usr/java/lib/fonts/Amazon-Ember-Regular.ttf",
                                      "/usr/java/lib/fonts/AmazonEmberBold-Regular.ttf"}));
}

TEST(Font, ResolveTakesTheFirstExistingNonFolder) {
  TempDir tmp("ui-font");
  const std::string dir = tmp.path();
  std::filesystem::create_directory(dir + "/folder.ttf");
  std::ofstream(dir + "/a.ttf") << "x";
  std::ofstream(dir + "/b.ttf");  // empty and unreadable still counts
  // With no permission bits, the file still passes, because stat needs only access to the folder.
  std::filesystem::permissions(dir + "/b.ttf", std::filesystem::perms::none);
  ASSERT_EQ(symlink("a.ttf", (dir + "/link.ttf").c_str()), 0);
  ASSERT_EQ(symlink("gone.ttf", (dir + "/dangling.ttf").c_str()), 0);

  struct Case {
    const char* name;
    std::vector<std::string> candidates;
    std::string want;  // empty: an error
  } cases[] = {
      {"missing and folder passed over",
       {dir + "/none.ttf", dir + "/folder.ttf", dir + "/a.ttf"},
       dir + "/a.ttf"},
      {"order wins", {dir + "/b.ttf", dir + "/a.ttf"}, dir + "/b.ttf"},
      {"link followed", {dir + "/dangling.ttf", dir + "/link.ttf"}, dir + "/link.ttf"},
      {"none qualifies", {dir + "/none.ttf", dir + "/folder.ttf", dir + "/dangling.ttf"}, ""},
  };
  // In "link followed" the link's own path is returned, not its target. Every failing case lists
  // three candidates, so the message says 3.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ResolveFont(c.candidates);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "no usable font among 3 candidates");
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
  // An empty list fails and reports 0 candidates.
  auto none = ResolveFont({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no usable font among 0 candidates");
}

}  // namespace
}  // namespace opds::ui
