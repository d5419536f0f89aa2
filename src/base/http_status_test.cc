/*
 * Checks that StatusText gives the standard reason phrase for registered codes and an empty view
 * for zero, negative, out-of-range and unassigned codes such as 299.
 */
#include "base/http_status.h"

#include <gtest/gtest.h>

namespace opds {
namespace {

TEST(StatusText, StandardPhrasesAndNothingForOthers) {
  struct Case {
    int code;
    std::string_view want;
  } cases[] = {
      {200, "OK"},
      {206, "Partial Content"},
      {304, "Not Modified"},
      {404, "Not Found"},
      {416, "Requested Range Not Satisfiable"},
      {511, "Network Authentication Required"},
      {0, ""},
      {299, ""},
      {600, ""},
      {-1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(StatusText(c.code), c.want);
  }
}

}  // namespace
}  // namespace opds
