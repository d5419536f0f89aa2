/*
 * Tests parsing of the framebuffer modes text and the geometry built from a modes file. The
 * geometry cases write temporary files through the fixture and also cover a missing path, a folder
 * and bad scales.
 */
#include "ui/geometry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/format.h"
#include "testsupport/temp_dir.h"

namespace opds::ui {
namespace {

using opds::testing::TempDir;

// A line is judged only by its first match. In "0x5 600x800" the width 0 is not positive, so the
// line is skipped even though a good size follows. 99999999999 exceeds 2147483647, so that line is
// skipped too. In "7 1xx2 34x5x6", neither 7 nor 1 is followed by x and a digit, so 34x5 is the
// match. Leading zeros parse away.
TEST(Geometry, ParseModesTakesTheFirstLineWithAPositiveSize) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<ModeSize> want;
  } cases[] = {
      {"kernel line", "U:1236x1648p-0\n", ModeSize{1236, 1648}},
      {"no line feed", "S:1072x1448p-60", ModeSize{1072, 1448}},
      {"zero size then a real one", "U:0x0p-0\nU:1072x1448p-0\n", ModeSize{1072, 1448}},
      {"first match of a line only", "0x5 600x800\n758x1024\n", ModeSize{758, 1024}},
      {"first line wins", "U:600x800p-0\nU:1236x1648p-0\n", ModeSize{600, 800}},
      {"digits overflowing int skip the line", "99999999999x5\n3x4\n", ModeSize{3, 4}},
      {"capital X is no match", "1236X1648\n", std::nullopt},
      {"nothing usable", "\n\nU:x-0\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"match inside a longer text", "mode12x34y", ModeSize{12, 34}},
      {"digits not followed by x are passed over", "7 1xx2 34x5x6\n", ModeSize{34, 5}},
      {"x with no digit after it", "800x\n", std::nullopt},
      {"leading zeros", "0800x0600", ModeSize{800, 600}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseModes(c.text), c.want);
  }
}

// write returns the full path of the file it creates.
class DetectGeometryTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& text) {
    return tmp_.Write(name, text);
  }
  TempDir tmp_{"ui-geom"};
  // dir_ comes after tmp_, so the folder exists when its path is taken.
  const std::string dir_ = tmp_.path();
};

// Fallback size at scale 4 gives 32-pixel cells, 1236 / 32 = 38 columns and 1648 / 32 = 51 rows,
// the remainders dropped. At scale 1, 1072 / 8 = 134 and 1448 / 8 = 181.
TEST_F(DetectGeometryTest, ReadsTheModesFileAndFallsBack) {
  struct Case {
    const char* name;
    std::string path;
    int scale;
    Geometry want;
  } cases[] = {
      {"missing file", dir_ + "/none", 4, {1236, 1648, 32, 32, 38, 51}},
      {"folder", dir_, 4, {1236, 1648, 32, 32, 38, 51}},
      {"second line",
       write("second", "U:0x0p-0\nU:1072x1448p-0\n"),
       4,
       {1072, 1448, 32, 32, 33, 45}},
      {"scale 1", write("one", "U:1072x1448p-0\n"), 1, {1072, 1448, 8, 8, 134, 181}},
      {"scale 0 counts as 4", write("zero", "U:1072x1448p-0\n"), 0, {1072, 1448, 32, 32, 33, 45}},
      {"negative scale counts as 4", write("junk", "junk\n"), -2, {1236, 1648, 32, 32, 38, 51}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DetectGeometry(c.path, c.scale), c.want);
  }
}

// %+v prints each field with its name, in FmtFields order.
TEST(Geometry, PrintsItsFieldsForTheLog) {
  Geometry g{1236, 1648, 32, 32, 38, 51};
  EXPECT_EQ(Sprintf("%+v", g), "{WidthPx:1236 HeightPx:1648 CellW:32 CellH:32 Cols:38 Rows:51}");
}

}  // namespace
}  // namespace opds::ui
