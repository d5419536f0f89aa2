/*
 * Turns each drawing request into one argument list for the fbink tool and runs it through the
 * replaceable Run member, which is runCommand by default. Each public operation builds its
 * options, may return early without running anything, then goes through the private run, which
 * puts the operation's prefix in front of the runner's error. Text placement turns a box into
 * margins measured against the panel size given at construction.
 */
#include "ui/screen.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/format.h"
#include "base/process.h"
#include "base/strings.h"

namespace opds::ui {
namespace {

// Puts y first: region(10, 20, 30, 40) gives "top=20,left=10,width=30,height=40".
std::string region(int x, int y, int w, int h) {
  return Sprintf("top=%d,left=%d,width=%d,height=%d", y, x, w, h);
}

}  // namespace

Status runCommand(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  if (auto s = RunProcess(argv); !s) {
    return Unexpected(Errorf("run %s %v: %w", program, args, s.error()));
  }
  return Ok();
}

Screen::Screen(std::string fbinkPath, Font font, int widthPx, int heightPx)
    : Run(runCommand),
      fbinkPath_(std::move(fbinkPath)),
      font_(std::move(font)),
      widthPx_(widthPx),
      heightPx_(heightPx) {}

std::unique_ptr<Screen> NewScreen(std::string fbinkPath, Font font, int widthPx, int heightPx) {
  return std::make_unique<Screen>(std::move(fbinkPath), std::move(font), widthPx, heightPx);
}

Status Screen::run(const char* prefix, const std::vector<std::string>& args) {
  if (auto s = Run(fbinkPath_, args); !s) {
    return Unexpected(Errorf("%s: %w", prefix, s.error()));
  }
  return Ok();
}

Status Screen::ClearAll() { return run("fbink clear", {"-c", "-b"}); }

Status Screen::Text(int x, int y, int px, const std::string& text, int maxW, int maxH) {
  return this->text(x, y, px, text, maxW, maxH, false);
}

Status Screen::InvertedText(int x, int y, int px, const std::string& text, int maxW, int maxH) {
  return this->text(x, y, px, text, maxW, maxH, true);
}

Status Screen::text(int x, int y, int px, const std::string& text, int maxW, int maxH,
                    bool inverted) {
  if (text.empty()) return Ok();
  // Wide arithmetic: margins of far-off boxes must not overflow.
  const int64_t width = widthPx_, height = heightPx_;
  // On a 1236-wide panel with maxW 0, x 1197 leaves 39 pixels, so px 40 draws nothing, while x
  // 1196 still fits.
  const int64_t available = maxW > 0 ? maxW : width - x;
  // Not even one character fits across: skip quietly.
  if (px > available) return Ok();

  std::string opts = Sprintf("regular=%s,px=%d,left=%d,top=%d", font_.Regular, px, x, y);
  if (maxW > 0) {
    // Measured from the panel's right edge: x 100 and maxW 500 on a 1236 panel give 636, and a box
    // past the edge clamps to 0. The margin is left out when x is at or past the edge, as x 1300
    // is.
    int64_t right = std::max<int64_t>(0, width - x - maxW);
    if (x + right < width) opts += Sprintf(",right=%d", right);
  }
  if (maxH > 0) {
    int64_t bottom = std::max<int64_t>(0, height - y - maxH);
    if (y + bottom < height) opts += Sprintf(",bottom=%d", bottom);
  }
  std::vector<std::string> args = {"-t", std::move(opts), "-b"};
  // -h goes after -b and before any "--", so the tool still reads it as an option.
  if (inverted) args.push_back("-h");
  // A text that starts with "-" would be read as an option.
  if (text[0] == '-') args.push_back("--");
  args.emplace_back(CutRunes(text, kMaxTextRunes));
  return run("fbink text", args);
}

Status Screen::Image(const std::string& path, int x, int y, int w, int h, int maxH) {
  if (path.empty()) return Ok();
  // h is only checked here; only w, x and y reach the tool.
  if (maxH > 0 && maxH < h) {
    return Unexpected(Errorf(
        "fbink image: %s: refused, drawn height %dpx (w=%d) exceeds the %dpx allotted at (%d,%d)",
        path, h, w, maxH, x, y));
  }
  return run("fbink image", {"-g", Sprintf("file=%s,w=%d,x=%d,y=%d", path, w, x, y), "-b"});
}

Status Screen::ClearRect(int x, int y, int w, int h) {
  if (w <= 0 || h <= 0) return Ok();
  return run("fbink clear rect", {"-k", region(x, y, w, h), "-b"});
}

Status Screen::Refresh() { return run("fbink refresh", {"-s"}); }

Status Screen::RefreshRect(int x, int y, int w, int h, Waveform waveform) {
  // An empty rectangle falls back to Refresh, so the waveform is dropped and an error carries
  // Refresh's prefix.
  if (w <= 0 || h <= 0) return Refresh();
  std::vector<std::string> args = {"-s", region(x, y, w, h)};
  if (waveform == Waveform::kFast) {
    args.push_back("-W");
    args.push_back("A2");
  }
  return run("fbink refresh rect", args);
}

}  // namespace opds::ui
