// fbink-sim: a stand-in for the e-ink drawing tool, for the simulated
// e-reader. It honours the command lines the program and the extension's
// wrapper send, draws into an 8-bit grey framebuffer file whose rows are
// wider than the visible width (as on the device), keeps a separate "panel"
// image that only refreshes update, appends every run to a command log and,
// on request, writes the panel as a PNG after each full refresh.
//
// Device paths (each overridable by an environment variable, so that the tool
// also runs outside the simulated device):
//   FBINK_SIM_FB      framebuffer file            (/dev/fb0)
//   FBINK_SIM_SYSFS   folder of modes, virtual_size (/sys/class/graphics/fb0)
//   FBINK_SIM_PANEL   panel file                  (framebuffer path + ".panel")
//   FBINK_SIM_LOG     command log; none when unset
//   FBINK_SIM_FRAMES  folder for NNNN.png after each full refresh; none when unset
//   FBINK_SIM_MONO    font of the fixed-cell text (DejaVu Sans Mono)
//
// Besides fbink's options it knows one of its own: --png FILE writes the
// panel as it stands and does nothing else.
#include <fcntl.h>
#include <png.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

// jpeglib.h needs FILE declared first.
#include <ft2build.h>
#include <jpeglib.h>
#include FT_FREETYPE_H

namespace {

// Pixel values of the 8-bit grey buffers: new framebuffer and panel buffers start filled with
// white, and every clear or fill in this tool writes white.
constexpr uint8_t kWhite = 0xff;
constexpr uint8_t kBlack = 0x00;
// The fixed-cell font: 8 × 8 cells at this scale, as fbink picks for a
// 300 dpi panel.
constexpr int kCellScale = 3;

// Thrown by fail and caught only in run, which prints the message to stderr, adds an error line to
// the command log and exits with 1.
struct Failure {
  std::string message;
};

[[noreturn]] void fail(const std::string& message) { throw Failure{message}; }

// A variable that is set but empty counts as unset, so FBINK_SIM_LOG= with no value still means no
// log.
std::string env(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// A missing or unreadable file yields an empty string rather than an error; each caller decides
// what empty means (no screen mode, an unreadable image, a frame counter of zero).
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// "key=value,key=value" into pairs, values as written.
std::vector<std::pair<std::string, std::string>> parseOpts(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  // The loop runs while start <= size so that the text after the last comma is also read; empty
  // items are skipped, so "" gives no pairs and "a=1,,b=2" gives two. An item without '=' becomes
  // a key with an empty value: "top=5,left" gives ("top","5") and ("left","").
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(start, end - start);
    size_t eq = item.find('=');
    if (!item.empty()) {
      out.emplace_back(item.substr(0, eq), eq == std::string::npos ? "" : item.substr(eq + 1));
    }
    start = end + 1;
  }
  return out;
}

// The whole value must be a number: strtol must reach the end of the string, so "12px" or "" fail
// with the key named in the message, while "-3" passes. The long is narrowed to int without a
// range check.
int toInt(const std::string& key, const std::string& value) {
  char* end = nullptr;
  long v = std::strtol(value.c_str(), &end, 10);
  if (value.empty() || *end != '\0') fail("bad number for " + key + ": '" + value + "'");
  return static_cast<int>(v);
}

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

// All four keys are required and any other key fails; a key given twice keeps its last value. The
// rectangle is not clipped here, so negative or oversized values pass through to the callers'
// clip.
Rect parseRegion(const std::string& text) {
  Rect r;
  bool top = false, left = false, width = false, height = false;
  for (auto& [k, v] : parseOpts(text)) {
    if (k == "top")
      r.y = toInt(k, v), top = true;
    else if (k == "left")
      r.x = toInt(k, v), left = true;
    else if (k == "width")
      r.w = toInt(k, v), width = true;
    else if (k == "height")
      r.h = toInt(k, v), height = true;
    else
      fail("unknown region key '" + k + "'");
  }
  if (!top || !left || !width || !height) fail("region needs top, left, width and height: " + text);
  return r;
}

// An 8-bit grey picture with a row stride.
struct Gray {
  // stride is the byte distance between rows and is at least width; px holds stride × height
  // bytes, and the padding bytes past width are carried along but never drawn.
  int width = 0, height = 0, stride = 0;
  std::vector<uint8_t> px;
  // The offset is computed in size_t so that y × stride cannot overflow int on large pictures.
  uint8_t* row(int y) { return px.data() + static_cast<size_t>(y) * stride; }
  const uint8_t* row(int y) const { return px.data() + static_cast<size_t>(y) * stride; }
};

// The device: visible size and stride from the sysfs attributes, the
// framebuffer and panel files.
struct Device {
  // All paths come from the environment in load; framesDir and logPath stay empty when their
  // variables are unset, which turns frames and logging off.
  std::string fbPath, panelPath, logPath, framesDir, monoFont;
  // Fallback sizes only; load replaces width and height from the modes file or fails, and stride
  // from virtual_size when it can be read.
  int width = 1236, height = 1648, stride = 1248;
  Gray fb, panel;
  int fbFd = -1;

  // The order matters: paths first, then the sysfs sizes, which decide the buffer sizes, then the
  // framebuffer is opened and locked before either buffer is read. fbFd is not closed in this
  // code, so the lock lasts for the rest of the process.
  void load() {
    std::string sysfs = env("FBINK_SIM_SYSFS", "/sys/class/graphics/fb0");
    fbPath = env("FBINK_SIM_FB", "/dev/fb0");
    panelPath = env("FBINK_SIM_PANEL", fbPath + ".panel");
    logPath = env("FBINK_SIM_LOG", "");
    framesDir = env("FBINK_SIM_FRAMES", "");
    monoFont = env("FBINK_SIM_MONO", "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf");
    std::smatch m;
    std::string modes = readFile(sysfs + "/modes");
    // Takes the first "WxH" anywhere in the modes text, so a line such as "U:1236x1648p-0" gives
    // width 1236 and height 1648.
    static const std::regex kModeRe(R"((\d+)x(\d+))");
    if (std::regex_search(modes, m, kModeRe)) {
      width = std::stoi(m[1]);
      height = std::stoi(m[2]);
    } else {
      fail("cannot read the screen mode from " + sysfs + "/modes");
    }
    std::string vsize = readFile(sysfs + "/virtual_size");
    // Only the first number is used, as the row stride: "1248,3296" gives stride 1248. When the
    // file is missing or unreadable, the default stays.
    static const std::regex kVirtualSizeRe(R"((\d+)\s*,\s*(\d+))");
    if (std::regex_search(vsize, m, kVirtualSizeRe)) stride = std::stoi(m[1]);
    // A stride smaller than the visible width would make rows overlap, so it is raised to width.
    if (stride < width) stride = width;

    fbFd = open(fbPath.c_str(), O_RDWR | O_CLOEXEC);
    if (fbFd < 0) fail("open " + fbPath + ": " + std::strerror(errno));
    // One drawing at a time, as on the device's single framebuffer.
    if (flock(fbFd, LOCK_EX) != 0) fail("lock " + fbPath + ": " + std::strerror(errno));
    // Prefilled with white, so a framebuffer file shorter than stride × height leaves its missing
    // tail white.
    fb = {width, height, stride,
          std::vector<uint8_t>(static_cast<size_t>(stride) * height, kWhite)};
    readInto(fbFd, fbPath, fb.px);
    // The panel has no padding: its stride equals the width, and the panel file is exactly width ×
    // height bytes.
    panel = {width, height, width,
             std::vector<uint8_t>(static_cast<size_t>(width) * height, kWhite)};
    // A missing panel file is not an error; the panel then starts all white, as after power-on.
    int pfd = open(panelPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (pfd >= 0) {
      readInto(pfd, panelPath, panel.px);
      close(pfd);
    }
  }

  // Reads at explicit offsets from zero with pread, so the file position does not matter. It stops
  // at end of file and leaves the rest of buf untouched.
  static void readInto(int fd, const std::string& path, std::vector<uint8_t>& buf) {
    size_t done = 0;
    while (done < buf.size()) {
      ssize_t n = pread(fd, buf.data() + done, buf.size() - done, static_cast<off_t>(done));
      if (n < 0) fail("read " + path + ": " + std::strerror(errno));
      if (n == 0) break;  // a short file: the rest stays white
      done += static_cast<size_t>(n);
    }
  }

  // Writes from offset zero until the whole buffer is out; pwrite on a short write simply
  // continues. The file is not truncated, so the framebuffer file keeps its size.
  static void writeAll(int fd, const std::string& path, const std::vector<uint8_t>& buf) {
    size_t done = 0;
    while (done < buf.size()) {
      ssize_t n = pwrite(fd, buf.data() + done, buf.size() - done, static_cast<off_t>(done));
      if (n < 0) fail("write " + path + ": " + std::strerror(errno));
      done += static_cast<size_t>(n);
    }
  }

  // The whole buffer goes back, padding included, so the file layout matches what readInto expects
  // on the next run.
  void saveFb() { writeAll(fbFd, fbPath, fb.px); }

  void savePanel() {
    // Written whole and renamed, so that a reader never sees half a panel.
    std::string tmp = panelPath + ".tmp";
    // O_TRUNC clears a leftover temporary file from an earlier run that failed before the rename.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail("create " + tmp + ": " + std::strerror(errno));
    writeAll(fd, tmp, panel.px);
    close(fd);
    if (rename(tmp.c_str(), panelPath.c_str()) != 0)
      fail("rename " + tmp + ": " + std::strerror(errno));
  }

  // Intersects r with the visible area; a rectangle wholly outside gets zero width or height, so
  // the callers' loops do nothing. Example on width 1236: {x=-10, y=5, w=30, h=20} gives {0, 5,
  // 20, 20}.
  Rect clip(Rect r) const {
    int x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
    int x1 = std::min(r.x + r.w, width), y1 = std::min(r.y + r.h, height);
    return {x0, y0, std::max(x1 - x0, 0), std::max(y1 - y0, 0)};
  }

  // Clipping first keeps each memset inside the visible part of its row, so the padding is never
  // written.
  void fill(Rect r, uint8_t v) {
    r = clip(r);
    for (int y = r.y; y < r.y + r.h; ++y) std::memset(fb.row(y) + r.x, v, static_cast<size_t>(r.w));
  }

  // The panel shows the framebuffer's region; the two-level waveform shows
  // only black and white.
  void refresh(Rect r, bool a2) {
    // Only the clipped region is copied; the rest of the panel keeps its old contents. This is how
    // a partial refresh leaves stale pixels elsewhere.
    r = clip(r);
    for (int y = r.y; y < r.y + r.h; ++y) {
      const uint8_t* src = fb.row(y) + r.x;
      uint8_t* dst = panel.row(y) + r.x;
      // In A2 mode values 0x00–0x7f become black and 0x80–0xff become white; otherwise grey values
      // are copied unchanged.
      for (int x = 0; x < r.w; ++x) dst[x] = a2 ? (src[x] < 0x80 ? kBlack : kWhite) : src[x];
    }
  }
};

// Writes g as 8-bit grey using its stride, so the padded framebuffer and the unpadded panel can
// both be written. The file is written under a temporary name and then renamed, so a reader sees
// either the old or the new PNG.
void writePng(const Gray& g, const std::string& path) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(g.width);
  img.height = static_cast<png_uint_32>(g.height);
  img.format = PNG_FORMAT_GRAY;
  std::string tmp = path + ".tmp";
  if (!png_image_write_to_file(&img, tmp.c_str(), 0, g.px.data(), g.stride, nullptr)) {
    fail("write " + path + ": " + img.message);
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) fail("rename " + tmp + ": " + std::strerror(errno));
}

// --- images ---

Gray decodePng(const std::string& path) {
  // Uses libpng's simplified API. The format is set to GRAY after reading the header, so libpng
  // converts colour images to grey. PNG_IMAGE_SIZE must be taken after that, so the buffer holds
  // one byte per pixel.
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, path.c_str())) fail("png " + path + ": " + img.message);
  img.format = PNG_FORMAT_GRAY;
  Gray g{
      static_cast<int>(img.width), static_cast<int>(img.height), static_cast<int>(img.width), {}};
  g.px.resize(PNG_IMAGE_SIZE(img));
  // Transparent parts are composed over white, as on paper.
  png_color white{255, 255, 255};
  // A row stride of 0 means rows are packed at the image width, matching g.stride. The background
  // is used when the source has alpha that the grey output format cannot keep.
  if (!png_image_finish_read(&img, &white, g.px.data(), 0, nullptr)) {
    png_image_free(&img);
    fail("png " + path + ": " + img.message);
  }
  return g;
}

// mgr must stay the first member: libjpeg holds only a pointer to it, and jpegExit casts that
// pointer back to the whole JpegError.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Replaces libjpeg's default error exit. It formats the library's message into the buffer, then
// longjmps back to the setjmp in decodeJpeg instead of ending the process.
void jpegExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

Gray decodeJpeg(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) fail("open " + path + ": " + std::strerror(errno));
  jpeg_decompress_struct cinfo;
  JpegError err;
  // The error manager must be in place before jpeg_create_decompress, since that call can already
  // report errors through it.
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegExit;
  Gray g;
  // setjmp returns nonzero only when jpegExit jumps back. The decoder and file are released there
  // before the error is thrown as a Failure.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    std::fclose(f);
    fail("jpeg " + path + ": " + err.message);
  }
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, f);
  jpeg_read_header(&cinfo, TRUE);
  // Asking for greyscale before jpeg_start_decompress makes every output scanline exactly
  // output_width bytes, which matches the packed stride set just after.
  cinfo.out_color_space = JCS_GRAYSCALE;
  jpeg_start_decompress(&cinfo);
  g.width = static_cast<int>(cinfo.output_width);
  g.height = static_cast<int>(cinfo.output_height);
  g.stride = g.width;
  g.px.resize(static_cast<size_t>(g.width) * g.height);
  // output_scanline advances by one per read, so each scanline lands in its own row of g.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = g.row(static_cast<int>(cinfo.output_scanline));
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  std::fclose(f);
  return g;
}

// Sniffs the format from the first bytes, not the file name. An empty head means the file is
// missing, unreadable or empty. Anything else that matches neither signature is rejected.
Gray decodeImage(const std::string& path) {
  std::string head = readFile(path).substr(0, 8);
  if (head.size() >= 8 && std::memcmp(head.data(), "\x89PNG\r\n\x1a\n", 8) == 0)
    return decodePng(path);
  if (head.size() >= 3 && std::memcmp(head.data(), "\xff\xd8\xff", 3) == 0) return decodeJpeg(path);
  if (head.empty()) fail("cannot read image " + path);
  fail("not a PNG or JPEG image: " + path);
}

// Box filter: each target pixel averages the source pixels it covers (at
// least one), which serves both for shrinking and for enlarging.
Gray scale(const Gray& src, int w, int h) {
  // Source ranges come from integer division in 64 bits, to avoid overflowing int products.
  // Shrinking 10 rows to 4 gives source rows 0–1, 2–4, 5–6 and 7–9. Enlarging 2 rows to 4 gives 0,
  // 0, 1, 1, because sy1 is kept at least sy0 + 1. So n is never zero in the division.
  Gray out{w, h, w, std::vector<uint8_t>(static_cast<size_t>(w) * h)};
  for (int y = 0; y < h; ++y) {
    int sy0 = static_cast<int>(static_cast<int64_t>(y) * src.height / h);
    int sy1 = std::max(sy0 + 1, static_cast<int>(static_cast<int64_t>(y + 1) * src.height / h));
    for (int x = 0; x < w; ++x) {
      int sx0 = static_cast<int>(static_cast<int64_t>(x) * src.width / w);
      int sx1 = std::max(sx0 + 1, static_cast<int>(static_cast<int64_t>(x + 1) * src.width / w));
      uint32_t sum = 0, n = 0;
      for (int sy = sy0; sy < sy1; ++sy) {
        for (int sx = sx0; sx < sx1; ++sx) sum += src.row(sy)[sx], ++n;
      }
      out.row(y)[x] = static_cast<uint8_t>(sum / n);
    }
  }
  return out;
}

// Only w changes the size. h, halign and valign are accepted and ignored, and the height follows
// from the aspect ratio. x and y place the top-left corner and may be negative; clipping handles
// the overlap.
void drawImage(Device& dev, const std::string& opts) {
  std::string file;
  int w = 0, x = 0, y = 0;
  for (auto& [k, v] : parseOpts(opts)) {
    if (k == "file")
      file = v;
    else if (k == "w")
      w = toInt(k, v);
    else if (k == "x")
      x = toInt(k, v);
    else if (k == "y")
      y = toInt(k, v);
    else if (k == "h" || k == "halign" || k == "valign")
      continue;
    else
      fail("unknown image option '" + k + "'");
  }
  if (file.empty()) fail("-g needs file=");
  Gray img = decodeImage(file);
  if (img.width <= 0 || img.height <= 0) fail("empty image " + file);
  if (w > 0 && w != img.width) {
    // Height is rounded to the nearest pixel and is at least 1. For an 800 × 600 image at w=400:
    // (600 × 400 + 400) / 800 = 300.
    int h = std::max(
        1, static_cast<int>((static_cast<int64_t>(img.height) * w + img.width / 2) / img.width));
    img = scale(img, w, h);
  }
  // After clipping, (r.x - x) and (row - y) give the offset into the image. With x = -10, the
  // first 10 image columns are skipped and the copy starts at framebuffer column 0.
  Rect r = dev.clip({x, y, img.width, img.height});
  for (int row = r.y; row < r.y + r.h; ++row) {
    std::memcpy(dev.fb.row(row) + r.x, img.row(row - y) + (r.x - x), static_cast<size_t>(r.w));
  }
}

// --- text ---

std::vector<char32_t> decodeUtf8(const std::string& s) {
  // The lead byte sets the sequence length: 1 below 0x80, then 110xxxxx → 2, 1110xxxx → 3,
  // 11110xxx → 4. Any other lead byte, or a sequence that runs past the end, yields U+FFFD and
  // moves on by one byte. Example: C3 A9 → (0xC3 & 0x1f) << 6 | 0x29 = U+00E9.
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + static_cast<size_t>(len) > s.size()) {
      out.push_back(0xfffd);
      ++i;
      continue;
    }
    // 0x7f >> len keeps the payload bits of the lead byte: 0x1f for two bytes, 0x0f for three,
    // 0x07 for four.
    char32_t cp = len == 1 ? c : c & (0x7f >> len);
    for (int k = 1; k < len; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    out.push_back(cp);
    i += static_cast<size_t>(len);
  }
  return out;
}

// Owns one FreeType library and one face set to a pixel height of px; copying is deleted so that
// the handles are released once. Every method loads into the face's single glyph slot, so each
// call replaces the glyph left by the previous one.
class Face {
 public:
  Face(const std::string& path, int px) {
    if (FT_Init_FreeType(&lib_) != 0) fail("freetype init failed");
    if (FT_New_Face(lib_, path.c_str(), 0, &face_) != 0) fail("cannot load font " + path);
    if (FT_Set_Pixel_Sizes(face_, 0, static_cast<FT_UInt>(px)) != 0)
      fail("cannot size font " + path);
  }
  ~Face() {
    if (face_) FT_Done_Face(face_);
    FT_Done_FreeType(lib_);
  }
  Face(const Face&) = delete;
  Face& operator=(const Face&) = delete;

  // FreeType size metrics are in 26.6 fixed point; shifting by 6 floors them to whole pixels.
  int ascender() const { return static_cast<int>(face_->size->metrics.ascender >> 6); }
  int lineHeight() const { return static_cast<int>(face_->size->metrics.height >> 6); }

  // A character that fails to load counts as zero width, both in measuring and in drawing, so wrap
  // and draw stay consistent.
  int advance(char32_t c) {
    if (FT_Load_Char(face_, c, FT_LOAD_DEFAULT) != 0) return 0;
    return static_cast<int>(face_->glyph->advance.x >> 6);
  }
  int width(const std::vector<char32_t>& text) {
    int w = 0;
    for (char32_t c : text) w += advance(c);
    return w;
  }

  // Draws one glyph with its origin at (x, baseline) inside clip; returns
  // the advance.
  int draw(Gray& fb, char32_t c, int x, int baseline, Rect clip, uint8_t ink) {
    // bitmap_top is the height of the bitmap's top row above the baseline, and bitmap_left its
    // offset from the pen. Each pixel is tested against clip on its own, so a glyph can be partly
    // drawn.
    if (FT_Load_Char(face_, c, FT_LOAD_RENDER) != 0) return 0;
    FT_GlyphSlot g = face_->glyph;
    const FT_Bitmap& bm = g->bitmap;
    for (unsigned r = 0; r < bm.rows; ++r) {
      int y = baseline - g->bitmap_top + static_cast<int>(r);
      if (y < clip.y || y >= clip.y + clip.h) continue;
      for (unsigned col = 0; col < bm.width; ++col) {
        int px = x + g->bitmap_left + static_cast<int>(col);
        if (px < clip.x || px >= clip.x + clip.w) continue;
        unsigned a = bm.buffer[static_cast<int>(r) * bm.pitch + static_cast<int>(col)];
        uint8_t& p = fb.row(y)[px];
        // Coverage a blends the existing pixel toward ink: a=255 gives ink, a=0 leaves it
        // unchanged. White under black ink at a=128 gives 255 × 127 / 255 = 127.
        p = static_cast<uint8_t>((p * (255 - a) + ink * a) / 255);
      }
    }
    return static_cast<int>(g->advance.x >> 6);
  }

 private:
  FT_Library lib_ = nullptr;
  FT_Face face_ = nullptr;
};

// Greedy word wrap into lines no wider than maxW; a word wider than a line
// is broken between characters.
std::vector<std::vector<char32_t>> wrap(Face& face, const std::vector<char32_t>& text, int maxW) {
  // Starts with one empty line, so empty text still yields one line. Runs of spaces collapse to
  // one and leading spaces are dropped, because spaces are skipped after each word and none is
  // added to an empty line.
  std::vector<std::vector<char32_t>> lines(1);
  int lineW = 0;
  size_t i = 0;
  while (i < text.size()) {
    // Each newline starts a new line, so "a\n\nb" gives three lines, the middle one empty.
    if (text[i] == '\n') {
      lines.emplace_back();
      lineW = 0;
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && text[end] != ' ' && text[end] != '\n') ++end;
    std::vector<char32_t> word(text.begin() + static_cast<long>(i),
                               text.begin() + static_cast<long>(end));
    int wordW = face.width(word);
    int spaceW = lines.back().empty() ? 0 : face.advance(' ');
    // A word that would overflow a line that already holds something moves to a new line without
    // the space. Example: maxW 100, line at 60, space 10, word 50 → 120 > 100, so a new line.
    if (!lines.back().empty() && lineW + spaceW + wordW > maxW) {
      lines.emplace_back();
      lineW = 0;
      spaceW = 0;
    }
    if (spaceW > 0) {
      lines.back().push_back(' ');
      lineW += spaceW;
    }
    for (char32_t c : word) {
      int a = face.advance(c);
      // Breaking inside a word happens only when the word alone is wider than maxW. A character
      // wider than the whole line is still placed, since an empty line always takes one.
      if (lineW + a > maxW && !lines.back().empty() && lineW > 0 && wordW > maxW) {
        lines.emplace_back();
        lineW = 0;
      }
      lines.back().push_back(c);
      lineW += a;
    }
    i = end;
    while (i < text.size() && text[i] == ' ') ++i;
  }
  return lines;
}

// Options other than regular, px and the four margins are either ignored (size, bold, italic,
// bolditalic, format) or rejected. The text is drawn only into the framebuffer; refreshing is left
// to run.
void drawText(Device& dev, const std::string& opts, const std::string& text, bool inverted) {
  std::string font;
  int px = 0, left = 0, top = 0, right = 0, bottom = 0;
  for (auto& [k, v] : parseOpts(opts)) {
    if (k == "regular")
      font = v;
    else if (k == "px")
      px = toInt(k, v);
    else if (k == "left")
      left = toInt(k, v);
    else if (k == "top")
      top = toInt(k, v);
    else if (k == "right")
      right = toInt(k, v);
    else if (k == "bottom")
      bottom = toInt(k, v);
    else if (k == "size" || k == "bold" || k == "italic" || k == "bolditalic" || k == "format")
      continue;
    else
      fail("unknown text option '" + k + "'");
  }
  if (font.empty()) fail("-t needs regular=");
  if (px <= 0) fail("-t needs px= greater than 0");
  // Margins are measured from each screen edge. With width 1236, left=50 and right=50, the box is
  // 1136 wide, then clipped to the screen.
  Rect box = dev.clip({left, top, dev.width - right - left, dev.height - bottom - top});
  if (box.w <= 0 || box.h <= 0) fail("text box is empty: " + opts);
  Face face(font, px);
  auto lines = wrap(face, decodeUtf8(text), box.w);
  // The line pitch is at least px, even when the font's own line height is smaller.
  int lh = std::max(face.lineHeight(), px);
  // Lines that do not fit below the box are cut; the first is always drawn
  // (clipped), so that a tight box still shows something.
  size_t shown = std::max<size_t>(1, std::min(lines.size(), static_cast<size_t>(box.h / lh)));
  uint8_t ink = inverted ? kWhite : kBlack;
  // Inverted text gets a black band behind the lines shown, no taller than the box, and is drawn
  // in white.
  if (inverted)
    dev.fill({box.x, box.y, box.w, std::min(box.h, static_cast<int>(shown) * lh)}, kBlack);
  for (size_t n = 0; n < shown && n < lines.size(); ++n) {
    int x = box.x;
    // Each line's top sits at box.y + n × pitch, and the baseline lies the ascender below it.
    int baseline = box.y + static_cast<int>(n) * lh + face.ascender();
    for (char32_t c : lines[n]) x += face.draw(dev.fb, c, x, baseline, box, ink);
  }
}

// The tool's own fixed-cell text, as the wrapper script prints its lines:
// rows and columns of square cells, wrapping onto the next rows.
Rect drawCells(Device& dev, const std::string& text, int col, int row) {
  // Cells are 24 pixels square. On a 1236 × 1648 screen that gives 51 columns and 68 rows.
  const int cell = 8 * kCellScale;
  const int cols = dev.width / cell, rows = dev.height / cell;
  // Negative positions count from the far edge: row -1 is the last row, 67 in that example.
  if (row < 0) row += rows;
  if (col < 0) col += cols;
  auto cps = decodeUtf8(text);
  // Rows touched by the text: col 0 with 60 characters gives (0 + 60 + 50) / 51 = 2 rows. Those
  // whole rows are cleared to white before drawing.
  int lines = std::max(1, static_cast<int>((col + cps.size() + cols - 1) / cols));
  Rect area{0, row * cell, dev.width, lines * cell};
  dev.fill(area, kWhite);
  // Glyphs are 4 pixels smaller than the cell. Each is centred on its advance and set 2 pixels
  // below the cell top plus the ascender.
  Face face(dev.monoFont, cell - 4);
  Rect clip = dev.clip({0, 0, dev.width, dev.height});
  int c = col, r = row;
  for (char32_t cp : cps) {
    // Text wraps to column 0 of the next row and stops at the last screen row.
    if (c >= cols) c = 0, ++r;
    if (r >= rows) break;
    int adv = face.advance(cp);
    face.draw(dev.fb, cp, c * cell + (cell - adv) / 2, r * cell + face.ascender() + 2, clip,
              kBlack);
    ++c;
  }
  // The cleared rows, clipped, are what run refreshes when -c is not given.
  return dev.clip(area);
}

// Quotes one argument for the log as a POSIX shell would read it. Plain arguments pass as they
// are. Others are wrapped in single quotes, with each ' written as '\''. So it's becomes
// 'it'\''s', and the empty string becomes ''.
std::string quote(const std::string& s) {
  bool plain = !s.empty() && s.find_first_not_of(
                                 "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                 "-_=,./:+@%") == std::string::npos;
  if (plain) return s;
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Logging is best effort: with no path, or if the log cannot be opened, nothing happens and the
// run is unaffected.
void appendLog(const std::string& path, const std::string& text) {
  if (path.empty()) return;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write, so that a watcher never reads half an entry.
  [[maybe_unused]] ssize_t n = write(fd, text.data(), text.size());
  close(fd);
}

// The next frame number in the frames folder, kept in a counter file under
// the framebuffer lock.
std::string nextFrame(const std::string& dir) {
  // A missing counter reads as 0, so the first frame is 0001.png. The counter is updated before
  // the PNG is written, so a failed write still uses up its number.
  std::string counter = dir + "/.count";
  int n = std::atoi(readFile(counter).c_str()) + 1;
  std::ofstream(counter, std::ios::trunc) << n << "\n";
  char name[32];
  std::snprintf(name, sizeof name, "%04d.png", n);
  return name;
}

// state is -e. a2 is true only when the last -W value is exactly "A2". row and col apply only to
// the fixed-cell text. texts collects the words to draw.
struct Command {
  bool clear = false, noRefresh = false, inverted = false, quiet = false, state = false;
  bool refresh = false, a2 = false;
  std::optional<std::string> textOpts, imageOpts, clearRegion, refreshRegion, pngOut;
  std::optional<int> row, col;
  std::vector<std::string> texts;
};

// Options are read left to right, and a repeated option keeps its last value. Everything after
// "--" is text, even if it starts with '-'. A lone "-" is text too. Here -h means invert, not
// help.
Command parse(int argc, char** argv) {
  Command c;
  auto need = [&](int& i) -> std::string {
    if (i + 1 >= argc) fail(std::string("option ") + argv[i] + " needs a value");
    return argv[++i];
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      for (++i; i < argc; ++i) c.texts.emplace_back(argv[i]);
      break;
    }
    if (a == "-c" || a == "--clear")
      c.clear = true;
    else if (a == "-b" || a == "--norefresh")
      c.noRefresh = true;
    else if (a == "-h" || a == "--invert")
      c.inverted = true;
    else if (a == "-q" || a == "--quiet")
      c.quiet = true;
    else if (a == "-e" || a == "--eval")
      c.state = true;
    else if (a == "-t" || a == "--truetype")
      c.textOpts = need(i);
    else if (a == "-g" || a == "--image")
      c.imageOpts = need(i);
    else if (a == "-k" || a == "--cls")
      c.clearRegion = need(i);
    else if (a == "-W" || a == "--waveform")
      c.a2 = need(i) == "A2";
    else if (a == "-y" || a == "--row")
      c.row = toInt("-y", need(i));
    else if (a == "-x" || a == "--col")
      c.col = toInt("-x", need(i));
    else if (a == "--png")
      c.pngOut = need(i);
    else if (a == "-s" || a == "--refresh") {
      // "-s top=0,left=0,width=10,height=10 hi" takes the region. In "-s hi", hi has no '=' and
      // stays text. A following option such as "-y" is never taken, because of its leading '-'.
      c.refresh = true;
      // The region is optional: the next argument when it reads like one.
      if (i + 1 < argc && std::strchr(argv[i + 1], '=') && argv[i + 1][0] != '-')
        c.refreshRegion = argv[++i];
    } else if (a.size() > 1 && a[0] == '-')
      fail("unknown option " + a);
    else
      c.texts.push_back(a);
  }
  return c;
}

int run(int argc, char** argv) {
  std::string logged;
  // The quoted command line is built before parsing, so even a run that fails on its options is
  // logged with its arguments.
  for (int i = 1; i < argc; ++i) logged += (i > 1 ? " " : "") + quote(argv[i]);
  const std::string pid = std::to_string(getpid());
  Device dev;
  std::string entry = "run " + pid + " " + logged + "\n";
  try {
    Command c = parse(argc, argv);
    // Parsing comes before load, so bad options fail without opening or locking the framebuffer.
    // --png returns right after load and writes no log entry.
    dev.load();
    if (c.pngOut) {
      writePng(dev.panel, *c.pngOut);
      return 0;
    }
    // -e prints the geometry variables and then goes on to any drawing given on the same command
    // line.
    if (c.state) {
      const int cell = 8 * kCellScale;
      std::printf(
          "viewWidth=%d;viewHeight=%d;screenWidth=%d;screenHeight=%d;viewHoriOrigin=0;"
          "viewVertOrigin=0;"
          "viewVertOffset=0;DPI=300;BPP=8;lineLength=%d;invertedGrayscale=0;FONTW=%d;FONTH=%d;"
          "FONTSIZE_MULT=%d;FONTNAME='IBM';glyphWidth=8;glyphHeight=8;MAXCOLS=%d;MAXROWS=%d;"
          "isPerfectFit=0;deviceName='Simulator';deviceId=0;isKindle=1;\n",
          dev.width, dev.height, dev.width, dev.height, dev.stride, cell, cell, kCellScale,
          dev.width / cell, dev.height / cell);
    }
    // drew records whether the framebuffer changed, and drawn the area a default refresh covers. A
    // later step overwrites an earlier one's area, and image and TrueType text count as the whole
    // screen.
    bool drew = false;
    Rect drawn{0, 0, 0, 0};
    if (c.clear)
      dev.fill({0, 0, dev.width, dev.height}, kWhite), drew = true,
                                                       drawn = {0, 0, dev.width, dev.height};
    if (c.clearRegion) {
      Rect r = parseRegion(*c.clearRegion);
      dev.fill(r, kWhite);
      drew = true, drawn = r;
    }
    if (c.imageOpts)
      drawImage(dev, *c.imageOpts), drew = true, drawn = {0, 0, dev.width, dev.height};
    std::string text;
    for (size_t i = 0; i < c.texts.size(); ++i) text += (i ? " " : "") + c.texts[i];
    if (c.textOpts) {
      if (!text.empty()) drawText(dev, *c.textOpts, text, c.inverted);
      // Set even when the text is empty, so "-t …" alone still saves the framebuffer and refreshes
      // the whole screen.
      drew = true, drawn = {0, 0, dev.width, dev.height};
    } else if (!text.empty()) {
      Rect r = drawCells(dev, text, c.col.value_or(0), c.row.value_or(0));
      // With -c the whole screen was cleared, so the refresh must cover all of it, not just the
      // cell rows.
      drawn = c.clear ? Rect{0, 0, dev.width, dev.height} : r;
      drew = true;
    }
    if (drew) dev.saveFb();

    // Without -b, fbink refreshes what it drew; -s refreshes on its own.
    std::optional<Rect> refresh;
    // -s decides the refresh region on its own, with the whole screen when no region follows.
    // Otherwise a drawing refreshes what it drew unless -b was given.
    if (c.refresh) {
      refresh = c.refreshRegion ? parseRegion(*c.refreshRegion) : Rect{0, 0, dev.width, dev.height};
    } else if (drew && !c.noRefresh) {
      refresh = drawn;
    }
    if (refresh) {
      dev.refresh(*refresh, c.a2);
      dev.savePanel();
      // Full means the clipped region covers the whole screen; only full refreshes produce frames
      // and the "full" log form.
      bool full = dev.clip(*refresh).w == dev.width && dev.clip(*refresh).h == dev.height;
      std::string frame;
      if (full && !dev.framesDir.empty()) {
        frame = nextFrame(dev.framesDir);
        writePng(dev.panel, dev.framesDir + "/" + frame);
      }
      if (full) {
        entry += "refresh " + pid + " full" + (c.a2 ? " A2" : "") +
                 (frame.empty() ? "" : " frame=" + frame) + "\n";
      } else {
        Rect r = dev.clip(*refresh);
        entry += "refresh " + pid + " top=" + std::to_string(r.y) + ",left=" + std::to_string(r.x) +
                 ",width=" + std::to_string(r.w) + ",height=" + std::to_string(r.h) +
                 (c.a2 ? " A2" : "") + "\n";
      }
    }
    // The run line and any refresh line go out together in one write. Nothing is logged for --png,
    // which returned before this point.
    appendLog(dev.logPath, entry);
    return 0;
  } catch (const Failure& f) {
    std::fprintf(stderr, "fbink-sim: %s\n", f.message.c_str());
    // A failure before load leaves logPath empty, so it is read from the environment here so that
    // the error still reaches the log.
    if (dev.logPath.empty()) dev.logPath = env("FBINK_SIM_LOG", "");
    appendLog(dev.logPath, entry + "error " + pid + " " + f.message + "\n");
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
