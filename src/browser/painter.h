#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/logger.h"
#include "browser/strings.h"
#include "ui/layout.h"
#include "ui/screen.h"

// Drawing on the panel: texts, images, the loading indicator, full-screen
// lines and the title bar, each failure logged where it happens.
namespace opds::browser {

// Estimated width of `text` at px pixels: code points x px x 6 / 10.
int approxTextWidth(std::string_view text, int px);
// A one-line box's height: px + 10.
int oneLineHeight(int px);
// text broken into lines no wider than maxW at px pixels (approxTextWidth):
// at blanks, and between characters inside a word wider than a line; a line
// feed starts a new line. At least one line.
std::vector<std::string> WrapText(std::string_view text, int px, int maxW);

// Refreshes rect alone with the fast waveform; a failure is logged as
// "render: <what> refresh failed: %v".
void refreshFast(ui::Screen& screen, logger& log, const ui::Rect& rect, std::string_view what);

// What paints. It owns the layout (computed once at start-up) and the
// language of the interface texts, and uses the screen and the log, which
// outlive it. Loop thread only, except where a
// caller hands the screen to one other thread at a time (the format
// dialog's progress labels).
class Painter {
 public:
  Painter(ui::Screen& screen, const ui::Layout& layout, logger& log, const uiText& text)
      : screen_(screen), layout_(layout), log_(log), text_(text) {}
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;

  const ui::Layout& layout() const { return layout_; }
  ui::Screen& screen() const { return screen_; }
  logger& log() const { return log_; }
  // The interface texts, in the language chosen at start-up.
  const uiText& text() const { return text_; }

  void drawText(int x, int y, int px, const std::string& text, int maxW, int maxH);
  // The image fitted into the box and centred in it; nothing for an empty
  // path or box.
  void drawImage(const std::string& path, int x, int y, int w, int h);
  // The title part and the loading part of the title bar.
  std::pair<ui::Rect, ui::Rect> titleBarSplit() const;
  ui::Rect loadingRect() const;
  void drawTitleBar(const std::string& header);
  void drawCloseGlyph();
  // The text in the loading part of the title bar, shown at once.
  void showLoading(const std::string& text);
  // A full-screen message, wrapped over as many lines as it needs from the
  // middle of the panel (starting higher when that is too little room, never
  // over the title bar or the footer); failures are logged or ignored.
  void drawLine(const std::string& text);
  template <typename... A>
  void status(std::string_view format, const A&... args) {
    drawLine(Sprintf(format, args...));
  }

 private:
  ui::Screen& screen_;
  const ui::Layout layout_;
  logger& log_;
  const uiText& text_;  // constant data
};

}  // namespace opds::browser
