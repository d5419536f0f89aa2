#include "base/strings.h"

#include <gtest/gtest.h>

namespace opds {
namespace {

TEST(Strings, TrimSpaceIsUnicodeAware) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  a b \t\r\n", "a b"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},            // NBSP and ideographic space
      {"\xef\xbb\xbfx", "\xef\xbb\xbfx"},        // a byte-order mark is not white space
      {"x\xc3", "x\xc3"},                        // a cut sequence stays
      {"\xe2\x80\x83", ""},                      // em space alone
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

TEST(Strings, LowerSplitAndFold) {
  EXPECT_EQ(ToLower("LANG VI Éa ĐƯỜNG"), "lang vi éa đường");
  EXPECT_TRUE(EqualFold("ETag", "etag"));
  EXPECT_FALSE(EqualFold("ETag", "etags"));
  auto parts = Split("a|b||", '|');
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[1], "b");
  EXPECT_EQ(parts[3], "");
}

}  // namespace
}  // namespace opds
