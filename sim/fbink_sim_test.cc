// Runs build/fbink-sim with the command lines the program sends and checks
// the framebuffer, the panel and the command log it leaves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
// jpeglib.h needs FILE declared first.
#include <jpeglib.h>

#include "testsupport/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The visible panel is 300 x 200 with one byte per pixel, but each framebuffer row is 320 bytes,
// so every row ends in 20 padding bytes; SetUp writes these sizes to the fake sysfs mode and
// virtual-size files.
constexpr int kW = 300, kH = 200, kStride = 320;
// The text tests draw with this font and are skipped without it; the failure test also passes it
// as an image file that is not an image.
const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Returns the whole file as bytes; a file that cannot be opened gives an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class FbinkSim : public ::testing::Test {
 protected:
  // Builds a fake sysfs and a frames folder inside the temporary directory, then an all-white
  // (0xff) framebuffer of stride times height bytes that each test starts from.
  void SetUp() override {
    if (!fs::exists(kFont)) GTEST_SKIP() << "no " << kFont << " (fonts-dejavu-core)";
    dir_ = tmp_.path();
    fs::create_directories(dir_ + "/sys");
    fs::create_directories(dir_ + "/frames");
    std::ofstream(dir_ + "/sys/modes") << "U:" << kW << "x" << kH << "p-0\n";
    std::ofstream(dir_ + "/sys/virtual_size") << kStride << "," << kH << "\n";
    // The padding past the visible width holds a mark that must survive.
    std::string fb(static_cast<size_t>(kStride) * kH, '\xff');
    // Marks the first padding byte of each row (column 300) with 0x42; the text test reads it back
    // to show that drawing writes only the visible width.
    for (int y = 0; y < kH; ++y) fb[static_cast<size_t>(y) * kStride + kW] = '\x42';
    std::ofstream(dir_ + "/fb", std::ios::binary) << fb;
  }

  // Spawns the tool with its arguments and an environment holding only the four FBINK_SIM_ paths
  // into this test's directory, then waits for it; gives the exit status, or -1 when the spawn
  // fails or the child dies by a signal.
  int Run(std::vector<std::string> args) {
    std::string tool = std::string(OPDS_BUILD_DIR) + "/fbink-sim";
    args.insert(args.begin(), tool);
    std::vector<std::string> env = {
        "FBINK_SIM_FB=" + dir_ + "/fb", "FBINK_SIM_SYSFS=" + dir_ + "/sys",
        "FBINK_SIM_LOG=" + dir_ + "/log", "FBINK_SIM_FRAMES=" + dir_ + "/frames"};
    std::vector<char*> argv, envp;
    // posix_spawn takes non-const char pointers; they point into args and env, which stay
    // unchanged until the spawn returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The tool's stderr goes to /dev/null so the deliberate failures do not fill the test output;
    // stdout is inherited.
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, tool.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int ws = 0;
    waitpid(pid, &ws, 0);
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  }

  // Re-reads the framebuffer on each call and indexes by the 320-byte stride, so x may reach into
  // the padding, as Fb(kW, y) does.
  uint8_t Fb(int x, int y) {
    return static_cast<uint8_t>(readFile(dir_ + "/fb")[static_cast<size_t>(y) * kStride + x]);
  }
  // The panel file written by a refresh has rows of the visible width only, with no padding; it
  // exists only after a run without -b.
  uint8_t Panel(int x, int y) {
    return static_cast<uint8_t>(readFile(dir_ + "/fb.panel")[static_cast<size_t>(y) * kW + x]);
  }
  // Pixels darker than mid-grey in the framebuffer: inside r, and outside it.
  std::pair<int, int> Dark(int x0, int y0, int w, int h) {
    // A pixel counts as dark below 0x80; only the visible 300 columns are scanned, so the 0x42
    // padding marks never count.
    std::string fb = readFile(dir_ + "/fb");
    int in = 0, out = 0;
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        if (static_cast<uint8_t>(fb[static_cast<size_t>(y) * kStride + x]) >= 0x80) continue;
        (x >= x0 && x < x0 + w && y >= y0 && y < y0 + h ? in : out)++;
      }
    }
    return {in, out};
  }

  opds::testing::TempDir tmp_{"fbink-sim"};
  std::string dir_;
};

// right=100 and bottom=120 are margins, so the box spans x 20 to 200 and y 30 to 80, which is
// Dark(20, 30, 180, 50); more than 200 dark pixels inside shows text was drawn, none outside shows
// it was wrapped and cut.
TEST_F(FbinkSim, TextStaysInsideItsBoxAndSpareBytesOfEachRowAreKept) {
  // Box: left 20, top 30, right edge 300-100, bottom edge 200-120.
  ASSERT_EQ(
      Run({"-t", std::string("regular=") + kFont + ",px=20,left=20,top=30,right=100,bottom=120",
           "-b",
           "Thư viện: a title long enough to wrap and then to be cut at the bottom of its box"}),
      0);
  auto [in, out] = Dark(20, 30, 180, 50);
  EXPECT_GT(in, 200);
  EXPECT_EQ(out, 0);
  EXPECT_EQ(Fb(kW, 100), 0x42);
  // -b: the panel is untouched, and the log has the command alone.
  EXPECT_FALSE(fs::exists(dir_ + "/fb.panel"));
  EXPECT_EQ(readFile(dir_ + "/log").find("refresh "), std::string::npos);
}

// -h inverts the text line: both ends of the line inside the margins turn black, while a point
// above and left of the 10-pixel margins stays white.
TEST_F(FbinkSim, InvertedTextDarkensItsLine) {
  ASSERT_EQ(Run({"-t", std::string("regular=") + kFont + ",px=20,left=10,top=10,right=10", "-b",
                 "-h", "OK"}),
            0);
  EXPECT_EQ(Fb(12, 12), 0x00);
  EXPECT_EQ(Fb(kW - 12, 12), 0x00);
  EXPECT_EQ(Fb(5, 5), 0xff);
}

// A black 40 x 20 picture in each format.
bool writeBlackPng(const std::string& path) {
  std::vector<uint8_t> black(40 * 20, 0);
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = 40;
  img.height = 20;
  img.format = PNG_FORMAT_GRAY;
  // A stride of 40 is one grey byte per pixel; libpng's simplified API returns nonzero on success.
  return png_image_write_to_file(&img, path.c_str(), 0, black.data(), 40, nullptr) != 0;
}

// Writes 20 identical all-zero RGB rows, so every pixel is black; only a failed fopen or fclose
// makes it return false.
bool writeBlackJpeg(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, f);
  c.image_width = 40;
  c.image_height = 20;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_start_compress(&c, TRUE);
  std::vector<uint8_t> row(40 * 3, 0);
  while (c.next_scanline < c.image_height) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return std::fclose(f) == 0;
}

TEST_F(FbinkSim, ImagesAreScaledToTheWidthWithTheirProportions) {
  // 40 x 20 drawn 100 wide: 100 x 50 at (10, 20).
  struct Case {
    const char* name;
    bool (*write)(const std::string&);
  };
  for (const Case& c : {Case{"png", writeBlackPng}, Case{"jpeg", writeBlackJpeg}}) {
    SCOPED_TRACE(c.name);
    std::string file = dir_ + "/black." + c.name;
    ASSERT_TRUE(c.write(file));
    // Clears the framebuffer first, so the second format's check cannot pass on the black left by
    // the first.
    ASSERT_EQ(Run({"-c", "-b"}), 0);
    ASSERT_EQ(Run({"-g", "file=" + file + ",w=100,x=10,y=20", "-b"}), 0);
    // 40 x 20 at w=100 scales by 2.5 to 100 x 50 at (10, 20); in == 5000 means every pixel of that
    // rectangle is dark.
    auto [in, out] = Dark(10, 20, 100, 50);
    EXPECT_EQ(in, 100 * 50);
    EXPECT_EQ(out, 0);
  }
}

// The inverted 30 px line makes a black band from the top-left corner across the width; later
// steps punch and refresh parts of it.
TEST_F(FbinkSim, ClearRectRefreshRegionAndFullRefreshWithFrame) {
  ASSERT_EQ(Run({"-t", std::string("regular=") + kFont + ",px=30,left=0,top=0", "-b", "-h", "X"}),
            0);
  ASSERT_EQ(Fb(1, 1), 0x00);
  // Clearing 5 x 5 at the origin whitens (1, 1) but leaves (6, 6) of the band black.
  ASSERT_EQ(Run({"-k", "top=0,left=0,width=5,height=5", "-b"}), 0);
  EXPECT_EQ(Fb(1, 1), 0xff);
  EXPECT_EQ(Fb(6, 6), 0x00);
  // A region refresh shows only that region; A2 shows black or white.
  ASSERT_EQ(Run({"-s", "top=0,left=0,width=10,height=10", "-W", "A2"}), 0);
  EXPECT_EQ(Panel(6, 6), 0x00);
  EXPECT_EQ(Panel(kW - 1, 20), 0xff);
  EXPECT_FALSE(fs::exists(dir_ + "/frames/0001.png"));
  // A full refresh copies the band's right end to the panel and saves the first frame picture.
  ASSERT_EQ(Run({"-s"}), 0);
  EXPECT_EQ(Panel(kW - 5, 5), 0x00);
  EXPECT_TRUE(fs::exists(dir_ + "/frames/0001.png"));
  std::string log = readFile(dir_ + "/log");
  // The log holds the command line as given, then a refresh line naming the region and the
  // waveform mode.
  EXPECT_NE(log.find(" -s top=0,left=0,width=10,height=10 -W A2\nrefresh "), std::string::npos)
      << log;
  EXPECT_NE(log.find(" top=0,left=0,width=10,height=10 A2\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" full frame=0001.png\n"), std::string::npos) << log;
}

// Each case must exit 1 and add one line starting "error " to the shared log, so five cases give
// five error lines.
TEST_F(FbinkSim, FailuresExitNonZeroAndAreLogged) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"missing font", {"-t", "regular=/nonexistent.ttf,px=20,left=0,top=0", "-b", "x"}},
      {"missing image", {"-g", "file=/nonexistent.png,w=10,x=0,y=0", "-b"}},
      {"not an image", {"-g", "file=" + std::string(kFont) + ",w=10,x=0,y=0", "-b"}},
      {"bad region", {"-k", "top=0,left=0,width=5", "-b"}},
      {"unknown option", {"-Z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run(c.args), 1);
  }
  std::string log = readFile(dir_ + "/log");
  size_t errors = 0;
  // Searching from at + 1 counts each match once; only "error " lines that follow a newline are
  // counted.
  for (size_t at = log.find("\nerror "); at != std::string::npos; at = log.find("\nerror ", at + 1))
    ++errors;
  EXPECT_EQ(errors, cases.size()) << log;
}

}  // namespace
