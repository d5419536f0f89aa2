/*
 * Tests the framebuffer capture, the PNG save and the screenshot retention through their results
 * on disk. Capture reads a raw device file, taking the row stride from a virtual_size file and the
 * visible width and height from a modes file, and falls back to 1248 and 1236x1648 when those
 * files are unreadable. SaveDir writes screen-<unix seconds>.png into a folder it makes, then
 * keeps the newest ones by the number in the name. Each test gets a fresh temporary root with a
 * "shots" folder path under it.
 */
#include "fb/fb.h"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testsupport/temp_dir.h"

namespace opds::fb {
namespace {

using opds::testing::TempDir;

namespace fs = std::filesystem;
using std::chrono::seconds;
using std::chrono::system_clock;

class FbTest : public ::testing::Test {
 protected:
  FbTest() {
    // dir_ is only a path here: Touch or SaveDir make the folder, so tests can also check what
    // SaveDir does when it is missing.
    root_ = tmp_.path();
    dir_ = root_ + "/shots";
  }

  std::string Write(const std::string& name, const std::string& content) {
    return tmp_.Write(name, content);
  }

  // Every name in dir, sorted.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    std::error_code ec;
    // The error_code overload keeps a missing dir_ from throwing: the loop then runs zero times
    // and Names returns an empty list.
    for (const auto& e : fs::directory_iterator(dir_, ec)) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  void Touch(const std::string& name) {
    fs::create_directories(dir_);
    // The stream is a temporary, so the file is closed by the end of the statement and later code
    // sees its three bytes.
    std::ofstream(dir_ + "/" + name) << "old";
  }

  TempDir tmp_{"opds-fb"};
  std::string root_;
  std::string dir_;
};

// A PNG file decoded with libpng: the size, whether it is stored as plain
// 8-bit grey, and the pixels as grey bytes.
struct Decoded {
  bool ok = false;
  int width = 0, height = 0;
  bool gray8 = false;
  std::vector<uint8_t> pixels;
};

// On an unreadable file only ok stays false. Otherwise gray8 records the stored format, and the
// pixels are then requested as grey whatever that format is.
Decoded DecodePng(const std::string& path) {
  Decoded d;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return d;
  // This has to run before the next line overwrites image.format with the requested output format.
  d.gray8 = image.format == PNG_FORMAT_GRAY && PNG_IMAGE_SAMPLE_SIZE(image.format) == 1;
  image.format = PNG_FORMAT_GRAY;
  d.width = static_cast<int>(image.width);
  d.height = static_cast<int>(image.height);
  // With 8-bit grey output this is width*height bytes, the same layout as GrayImage::pixels.
  d.pixels.resize(PNG_IMAGE_SIZE(image));
  d.ok = png_image_finish_read(&image, nullptr, d.pixels.data(), 0, nullptr) != 0;
  return d;
}

// Pixel (x, y) is (x*31 + y*7 + seed) % 256, so (1, 1) with seed 0 is 38. A different seed gives a
// different picture of the same size.
GrayImage Ramp(int w, int h, int seed = 0) {
  GrayImage img{w, h, {}};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x)
      img.pixels.push_back(static_cast<uint8_t>((x * 31 + y * 7 + seed) % 256));
  }
  return img;
}

system_clock::time_point At(int64_t unix_seconds) {
  return system_clock::time_point(seconds(unix_seconds));
}

// Device bytes 0..23 are three rows of stride 8 taken from "8,1648". The first mode line, 5x3,
// gives the visible part, so the result is bytes 0-4, 8-12 and 16-20.
TEST_F(FbTest, CaptureKeepsTheVisiblePartOfEachRow) {
  // 8 bytes per row, 5 of them visible, 3 rows: the rest is padding.
  std::string device;
  for (int i = 0; i < 8 * 3; ++i) device += static_cast<char>(i);
  device += "past the last row";
  std::string fb = Write("fb", device);
  std::string vs = Write("virtual_size", "8,1648\n");
  std::string modes = Write("modes", "U:5x3p-0\nU:1236x1648p-0\n");
  Result<GrayImage> got = Capture(fb, vs, modes);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->width, 5);
  EXPECT_EQ(got->height, 3);
  EXPECT_EQ(got->pixels,
            (std::vector<uint8_t>{0, 1, 2, 3, 4, 8, 9, 10, 11, 12, 16, 17, 18, 19, 20}));

  // Wider than the stride: the rest of each row stays black.
  std::string narrow = Write("narrow", "2,9\n");
  // Stride 2 but 4 visible: each row copies the 2 bytes at y*2 and pads with zeros, giving 0,1,0,0
  // and then 2,3,0,0.
  got = Capture(fb, narrow, Write("wide", "4x2\n"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->pixels, (std::vector<uint8_t>{0, 1, 0, 0, 2, 3, 0, 0}));

  // A device that ends early: nothing to save.
  std::string shortfb = Write("short", std::string(23, 'x'));
  // 23 bytes cannot hold 3 rows of stride 8, which need 24, so the capture fails instead of
  // returning a partial picture.
  got = Capture(shortfb, vs, modes);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "read " + shortfb + ": need 24 bytes: unexpected EOF");
  // A missing device file is an open error carrying the system's errno text.
  got = Capture(root_ + "/none", vs, modes);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "open " + root_ + "/none: no such file or directory");
}

TEST_F(FbTest, CaptureFallsBackToTheKindlesSizes) {
  // 1248 bytes a row, 1236 of them visible, 1648 rows.
  std::string device(1248 * 1648, '\0');
  // Each row marks its last visible byte (1235) and its first padding byte (1236). Only the first
  // should survive, so the count of 0xff equals the 1648 rows.
  for (size_t y = 0; y < 1648; ++y) device[y * 1248 + 1235] = device[y * 1248 + 1236] = '\xff';
  // Both attribute paths are missing, so stride and size come from the fallbacks.
  Result<GrayImage> got = Capture(Write("fb", device), root_ + "/none", root_ + "/none");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->width, 1236);
  ASSERT_EQ(got->height, 1648);
  EXPECT_EQ(got->pixels[1235], 0xff);
  EXPECT_EQ(got->pixels[1236], 0);  // the next row's first: byte 1236 of the device was dropped
  EXPECT_EQ(std::count(got->pixels.begin(), got->pixels.end(), 0xff), 1648);
}

TEST_F(FbTest, ParsesTheSysfsAttributes) {
  struct Case {
    const char* text;
    int stride;
  } strides[] = {
      {"1248,3296\n", 1248},   {"  600 ,\n 800", 600}, {"w 12x,3 7,8", 7}, {"0,5", 1248},
      {"99999999999,1", 1248}, {"1248", 1248},         {"", 1248},
  };
  // Zero, overflowing, empty and missing inputs all give the fallback 1248. A bare "1248" with no
  // comma still parses.
  for (const Case& c : strides) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseStride(Write("vs", c.text)), c.stride);
  }
  EXPECT_EQ(parseStride(root_ + "/none"), 1248);

  // Lines that do not give a positive width and height, such as "junk" or "0x5", are skipped. With
  // no usable line, or no file, the result is 1236x1648.
  EXPECT_EQ(parseVisible(Write("m", "junk\nS:600x800p-0\n")), (std::pair{600, 800}));
  EXPECT_EQ(parseVisible(Write("m", "0x5\nU:7x9p\n")), (std::pair{7, 9}));
  EXPECT_EQ(parseVisible(Write("m", "none here")), (std::pair{1236, 1648}));
  EXPECT_EQ(parseVisible(root_ + "/none"), (std::pair{1236, 1648}));
}

TEST_F(FbTest, SavesAGreyPngThatDecodesToTheImage) {
  GrayImage image = Ramp(37, 21);
  // 900 ms past the second still names the file by the whole second, 1700000000.
  Result<std::string> got =
      SaveDir(image, dir_, At(1700000000) + std::chrono::milliseconds(900), 5);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, dir_ + "/screen-1700000000.png");
  Decoded d = DecodePng(*got);
  ASSERT_TRUE(d.ok);
  EXPECT_TRUE(d.gray8);
  EXPECT_EQ(d.width, 37);
  EXPECT_EQ(d.height, 21);
  EXPECT_EQ(d.pixels, image.pixels);
  struct stat st {};
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  // The test expects the folder SaveDir makes to have mode 0755.
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // The same second again: one file, the second picture, no leftovers.
  GrayImage second = Ramp(37, 21, 100);
  // The same second again: the file under that name is replaced, and the listing shows that no
  // temporary file remains.
  got = SaveDir(second, dir_, At(1700000000), 5);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(DecodePng(*got).pixels, second.pixels);
  EXPECT_EQ(Names(), std::vector<std::string>{"screen-1700000000.png"});
}

TEST_F(FbTest, FailedSaveWritesNothingAndRemovesNothing) {
  // Six old screenshots with a limit of 5, so a retention pass would remove one.
  for (int t = 100; t <= 600; t += 100) Touch("screen-" + std::to_string(t) + ".png");
  // An image whose size does not match its pixels cannot be encoded.
  GrayImage broken{10, 10, std::vector<uint8_t>(3)};
  Result<std::string> got = SaveDir(broken, dir_, At(700), 5);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "encode " + dir_ + "/screen-700.png: invalid image size");
  // Still six: the failed save neither left a file nor ran retention.
  EXPECT_EQ(Names().size(), 6u);

  std::ofstream(root_ + "/file") << "x";
  // A regular file as the parent makes the folder creation fail with ENOTDIR.
  got = SaveDir(Ramp(2, 2), root_ + "/file/shots", At(700), 5);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "mkdir " + root_ + "/file/shots: not a directory");
}

TEST_F(FbTest, RetentionKeepsTheNewestScreenshotsOnly) {
  struct Case {
    std::string name;
    std::vector<std::string> present;
    int64_t now;
    std::vector<std::string> left;
  } cases[] = {
      {"six after a save",
       {"screen-100.png", "screen-200.png", "screen-300.png", "screen-400.png", "screen-500.png"},
       600,
       {"screen-200.png", "screen-300.png", "screen-400.png", "screen-500.png", "screen-600.png"}},
      {"five after a save",
       {"screen-100.png", "screen-200.png", "screen-300.png", "screen-400.png"},
       500,
       {"screen-100.png", "screen-200.png", "screen-300.png", "screen-400.png", "screen-500.png"}},
      // The clock went back: the new file is the oldest by name, yet stays.
      {"clock went back",
       {"screen-100.png", "screen-200.png", "screen-300.png", "screen-400.png", "screen-500.png"},
       50,
       {"screen-200.png", "screen-300.png", "screen-400.png", "screen-50.png", "screen-500.png"}},
      // Names without a number are not screenshots of ours.
      {"other names stay",
       {"screen-old.png", "screen-.png", "screen-1.png.part", "Screen-1.png", "screen-1.png",
        "screen-2.png", "screen-3.png", "screen-4.png", "screen-5.png"},
       6,
       {"Screen-1.png", "screen-.png", "screen-1.png.part", "screen-2.png", "screen-3.png",
        "screen-4.png", "screen-5.png", "screen-6.png", "screen-old.png"}},
  };
  // remove_all resets the folder, so each case starts from exactly its present list.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    for (const std::string& name : c.present) Touch(name);
    // Limit 5. In the clock-went-back case screen-100 is removed, not the just-written screen-50.
    Result<std::string> got = SaveDir(Ramp(3, 3), dir_, At(c.now), 5);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(Names(), c.left);
  }
}

TEST_F(FbTest, RetentionGoesOnPastAFailedRemoval) {
  for (int t = 100; t <= 600; t += 100) Touch("screen-" + std::to_string(t) + ".png");
  // Named with the lowest number, this folder is first in line for removal, and removing it fails.
  fs::create_directory(dir_ + "/screen-1.png");  // a folder: unlink refuses it
  std::string written;
  // written receives the saved path even though the overall result is an error.
  Result<std::string> got = SaveDir(Ramp(3, 3), dir_, At(700), 5, &written);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "saved " + dir_ +
                                       "/screen-700.png but retention cleanup failed: remove " +
                                       dir_ + "/screen-1.png: is a directory");
  EXPECT_EQ(written, dir_ + "/screen-700.png");
  // The two after the folder went all the same.
  EXPECT_EQ(Names(),
            (std::vector<std::string>{"screen-1.png", "screen-300.png", "screen-400.png",
                                      "screen-500.png", "screen-600.png", "screen-700.png"}));

  // Retain on a missing folder reports the failed listing, not an empty success.
  Status s = Retain(root_ + "/missing", 5);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "glob " + root_ + "/missing: no such file or directory");
}

// A number after "screen-" (negative allowed) or a bare trailing number is read. Text or a value
// too large for int64 gives 0.
TEST(ScreenshotTimestamp, ReadsTheNumberInTheName) {
  struct Case {
    const char* path;
    int64_t want;
  } cases[] = {
      {"/mnt/us/extensions/opds/screen-1700000000.png", 1700000000},
      {"screen-42.png", 42},
      {"screen--5.png", -5},
      {"/x/screen-old.png", 0},
      {"/x/42", 42},
      {"screen-99999999999999999999.png", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(screenshotTimestamp(c.path), c.want);
  }
}

}  // namespace
}  // namespace opds::fb
