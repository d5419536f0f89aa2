/*
 * Tests the header readers with pictures built in memory. ImageSizeOf is checked against a table
 * of whole and damaged headers, each compared on its exact size or exact error message.
 * ReadImageSize is checked on files in a temporary folder, covering the growing reads and the
 * error text that carries the path.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "covers/covers.h"
#include "covers/test_pictures.h"
#include "testsupport/temp_dir.h"

namespace opds::covers {
namespace {

using opds::testing::TempDir;

using testing::Jpeg;
using testing::JpegOptions;
using testing::Png;
using testing::Segment;

TEST(ImageSizeOf, ReadsTheHeadersOfPngAndJpegAndRefusesTheRest) {
  std::string png = Png(29, 13);
  // SOI followed at once by a scan segment and EOI, so ProbeJpeg meets marker DA before any frame
  // marker.
  std::string sos_first("\xff\xd8", 2);
  sos_first += Segment(0xda, "x") + std::string("\xff\xd9", 2);
  // Only the chunk type at offsets 12 to 15 is renamed, so the length 13 still matches and the
  // type check alone fails.
  std::string other_chunk = png;
  other_chunk.replace(12, 4, "gAMA");
  // An empty err means the case must yield want. In the garbage case the APP0 length 4 counts
  // itself and "xx", so the walk lands on 'Q' at offset 8, where a 0xFF must begin the next
  // marker.
  struct Case {
    const char* name;
    std::string head;
    ImageSize want;
    std::string err;
  } cases[] = {
      {"png", png, {29, 13}, ""},
      {"png header only", png.substr(0, 24), {29, 13}, ""},
      {"baseline jpeg", Jpeg(37, 23), {37, 23}, ""},
      // The Huffman table marker C4 sits among the frame markers.
      {"progressive jpeg after its tables", Jpeg(41, 19, {.frame = 0xc2}), {41, 19}, ""},
      {"fill bytes before a marker", Jpeg(300, 400, {.fill_bytes = true}), {300, 400}, ""},
      {"large metadata first", Jpeg(640, 480, {.app_padding = 70000}), {640, 480}, ""},
      {"html",
       "<!DOCTYPE html><html><body>Sign in to the Wi-Fi</body></html>",
       {},
       "not a JPEG or PNG picture"},
      {"empty", "", {}, "truncated picture header"},
      {"png cut in its header", png.substr(0, 20), {}, "truncated PNG header"},
      {"png whose first chunk is not IHDR", other_chunk, {}, "PNG without an IHDR chunk first"},
      {"jpeg cut before its frame", Jpeg(37, 23).substr(0, 30), {}, "truncated JPEG header"},
      {"jpeg scan before any frame", sos_first, {}, "JPEG without a frame header"},
      {"jpeg garbage between segments",
       std::string("\xff\xd8\xff\xe0\x00\x04xxQQ", 10),
       {},
       "damaged JPEG header"},
  };
  // The 70000-byte padding case is built as two APP segments of 60000 and 10000 bytes, because a
  // segment length has 16 bits; "png header only" gives exactly the 24 bytes ProbePng needs.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ImageSize> got = ImageSizeOf(c.head);
    if (c.err.empty()) {
      // ASSERT stops the case before *got is read from a failed result.
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

class ReadImageSizeTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& content) {
    return tmp_.Write(name, content);
  }

  TempDir tmp_{"opds-imagesize"};
  // Initialized from tmp_, which is declared first and so is built first.
  const std::string dir_ = tmp_.path();
};

// With 130000 bytes of metadata the reads grow 4096, 16384, 65536, then 262144 (the bound), and
// the frame header falls inside the last one.
TEST_F(ReadImageSizeTest, ReadsFurtherOnlyWhileTheHeaderGoesOn) {
  // The frame header sits past 128 KiB of metadata: more than the first read.
  Result<ImageSize> got = ReadImageSize(Write("big.jpg", Jpeg(800, 1200, {.app_padding = 130000})));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (ImageSize{800, 1200}));

  // A small PNG is wholly inside the first 4096-byte read, so the end of the file stops the
  // reading.
  got = ReadImageSize(Write("small.png", Png(3, 2)));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (ImageSize{3, 2}));
}

TEST_F(ReadImageSizeTest, FailsForMissingForeignAndEndlessHeaders) {
  std::string missing = dir_ + "/missing.jpg";
  // The .jpg name does not matter: only the content is probed.
  std::string html = Write("page.jpg", "<html></html>");
  // Metadata that never ends within the bound: the reading stops there.
  std::string endless = Write("endless.jpg", Jpeg(1, 1, {.app_padding = 400000}));
  // 25 bytes end inside the table segment after APP0, so the file's end comes while the header is
  // still short.
  std::string cut = Write("cut.jpg", Jpeg(1, 1).substr(0, 25));
  struct Case {
    std::string path;
    std::string err;
  } cases[] = {
      {missing, "open " + missing + ": no such file or directory"},
      {html, "picture " + html + ": not a JPEG or PNG picture"},
      {endless, "picture " + endless + ": truncated JPEG header"},
      {cut, "picture " + cut + ": truncated JPEG header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<ImageSize> got = ReadImageSize(c.path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.err);
  }
}

}  // namespace
}  // namespace opds::covers
