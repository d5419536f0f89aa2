/*
 * Checks that errors built with %w keep their cause reachable, so kind and errno checks see
 * through any number of wrapping layers, while %v copies only the text.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/format.h"

namespace opds {
namespace {

TEST(Error, WrappingKeepsTheCauseInspectable) {
  Error base = SysError("open", "/nowhere/feeds.conf", ENOENT);
  EXPECT_EQ(base.message(), "open /nowhere/feeds.conf: no such file or directory");
  Error wrapped = Errorf("open config: %w", base);
  Error twice = Errorf("load %s: %w", "x", wrapped);
  EXPECT_EQ(twice.message(),
            "load x: open config: open /nowhere/feeds.conf: no such file or directory");
  // Is and Errno are expected to look past two layers of wrapping down to the ENOENT at the
  // bottom.
  EXPECT_TRUE(twice.Is(ErrorKind::kNotExist));
  EXPECT_FALSE(twice.Is(ErrorKind::kCanceled));
  EXPECT_EQ(twice.Errno(), ENOENT);
  EXPECT_EQ(ErrnoError(EACCES).message(), "permission denied");
  EXPECT_TRUE(ErrnoError(EACCES).Is(ErrorKind::kPermission));
  ASSERT_NE(twice.cause(), nullptr);
  EXPECT_EQ(twice.cause()->message(), wrapped.message());
}

TEST(Error, VPrintsTheMessageWithoutKeepingTheCause) {
  Error e = Errorf("fetch: %v", CanceledError());
  EXPECT_EQ(e.message(), "fetch: context canceled");
  // %v keeps only the text, so the canceled kind is lost; the next line shows %w keeping it.
  EXPECT_FALSE(IsCanceled(e));
  EXPECT_TRUE(IsCanceled(Errorf("fetch: %w", DeadlineExceededError())));
}

}  // namespace
}  // namespace opds
