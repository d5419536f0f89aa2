/*
 * Lays out and draws the browser's own screen parts on a ui::Screen. A rough width estimate in
 * code points drives word wrapping. The title bar is divided into a title part and a loading part
 * to the left of the close button, and full-screen messages are wrapped and placed between the
 * title bar and the footer. Text and images go through drawText and drawImage, which log a failed
 * screen call and return, so one bad string or picture does not stop the rest of a redraw.
 */
#include "browser/painter.h"

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "browser/fit.h"

namespace opds::browser {

namespace {

// Size of ordinary text; with oneLineHeight each wrapped line of a full-screen message takes 50
// pixels.
constexpr int kLinePx = 40;
constexpr int kTitlePx = 52;
// Share of the title bar's room, left of the close button, given to the loading part.
constexpr double kLoadingShare = 0.45;

}  // namespace

int approxTextWidth(std::string_view text, int px) {
  int64_t n = 0;
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so each character counts
  // once. "Loading…" is eight characters in eleven bytes, and at 10 px gives 8 × 10 × 6 / 10 = 48.
  // The 64-bit count keeps the product from overflowing on long text.
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return static_cast<int>(n * px * 6 / 10);
}

int oneLineHeight(int px) { return px + 10; }

std::vector<std::string> WrapText(std::string_view text, int px, int maxW) {
  std::vector<std::string> lines;
  std::string line;
  // Adds one word, broken between characters where it is wider than a line.
  auto addWord = [&](std::string_view word) {
    if (word.empty()) return;
    std::string joined = line.empty() ? std::string(word) : line + " " + std::string(word);
    if (approxTextWidth(joined, px) <= maxW) {
      line = std::move(joined);
      return;
    }
    // The word does not fit after the current line, so that line is closed. The word is then added
    // character by character: a word that fits on an empty line ends up whole, and a longer one is
    // split where the next character would pass maxW. An empty line takes a character even when
    // that character alone is wider than maxW.
    if (!line.empty()) lines.push_back(std::exchange(line, ""));
    for (size_t pos = 0; pos < word.size();) {
      const size_t start = pos;
      DecodeRune(word, &pos);
      std::string_view rune = word.substr(start, pos - start);
      if (!line.empty() && approxTextWidth(line, px) + approxTextWidth(rune, px) > maxW) {
        lines.push_back(std::exchange(line, ""));
      }
      line += rune;
    }
  };
  // The <= lets an empty text, or one ending in a line feed, still produce a last empty line.
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view paragraph = text.substr(start, end - start);
    for (size_t w = 0; w < paragraph.size();) {
      // Runs of blanks give empty words here, which addWord drops.
      size_t blank = paragraph.find(' ', w);
      if (blank == std::string_view::npos) blank = paragraph.size();
      addWord(paragraph.substr(w, blank - w));
      w = blank + 1;
    }
    // Each paragraph closes its line even when empty, so blank lines in the text stay blank lines
    // on screen.
    lines.push_back(std::exchange(line, ""));
    start = end + 1;
  }
  return lines;
}

void refreshFast(ui::Screen& screen, logger& log, const ui::Rect& rect, std::string_view what) {
  if (auto s = screen.RefreshRect(rect.X, rect.Y, rect.W, rect.H, ui::Waveform::kFast); !s) {
    log.Printf("render: %s refresh failed: %v", what, s.error());
  }
}

std::pair<ui::Rect, ui::Rect> Painter::titleBarSplit() const {
  const ui::Rect& t = layout_.TitleBar;
  // On the 1236-pixel test panel the close button starts at x 1130. That gives avail = 1120, a
  // loading part of 504 starting at 616, and a title part of 606, with a 10-pixel gap between the
  // two. max(…, 0) keeps the widths from going negative on a narrow bar.
  const int avail = std::max(layout_.CloseButton.X - t.X - 10, 0);
  const int lw = static_cast<int>(avail * kLoadingShare);
  return {ui::Rect{t.X, t.Y, std::max(avail - lw - 10, 0), t.H},
          ui::Rect{t.X + avail - lw, t.Y, lw, t.H}};
}

ui::Rect Painter::loadingRect() const { return titleBarSplit().second; }

void Painter::drawTitleBar(const std::string& header) {
  const ui::Rect& t = layout_.TitleBar;
  const ui::Rect title = titleBarSplit().first;
  // The title is centred vertically, (120 − 52) / 2 = 34 on a 120-pixel bar. Its width limit is 10
  // less than the title part, which matches the 10-pixel inset.
  drawText(t.X + 10, t.Y + (t.H - kTitlePx) / 2, kTitlePx, header.empty() ? "OPDS" : header,
           title.W - 10, oneLineHeight(kTitlePx));
  drawCloseGlyph();
}

void Painter::drawCloseGlyph() {
  const ui::Rect& c = layout_.CloseButton;
  drawText(c.X + (c.W - approxTextWidth("X", kTitlePx)) / 2, c.Y + (c.H - kTitlePx) / 2, kTitlePx,
           "X", c.W, oneLineHeight(kTitlePx));
}

void Painter::showLoading(const std::string& text) {
  const ui::Rect l = loadingRect();
  drawText(l.X + 10, l.Y + (l.H - kLinePx) / 2, kLinePx, text, l.W - 20, oneLineHeight(kLinePx));
  // Only the loading part is refreshed, with the fast waveform, so the indicator shows without
  // redrawing the panel.
  refreshFast(screen_, log_, l, "loading indicator");
}

void Painter::drawLine(const std::string& text) {
  (void)screen_.ClearAll();
  const int maxW = layout_.Bounds.W - 20;
  const int pitch = oneLineHeight(kLinePx);
  std::vector<std::string> lines = WrapText(text, kLinePx, maxW);
  // From the middle of the panel down; a text too long for that starts
  // higher, and what does not fit between the title bar and the footer is
  // left out.
  const int top = layout_.TitleBar.Y + layout_.TitleBar.H;
  const int bottom = layout_.Footer.Y;
  // At least one line, so some text shows even when less than a line of room is left.
  const size_t room = static_cast<size_t>(std::max((bottom - top) / pitch, 1));
  if (lines.size() > room) lines.resize(room);
  const int height = static_cast<int>(lines.size()) * pitch;
  int y = layout_.Bounds.H / 2;
  // If the top is 120 and the footer starts at 1550, twenty lines (1000 pixels) from the middle,
  // 824, would end at 1824. They start at 550 instead. The block is never lifted above the title
  // bar.
  if (y + height > bottom) y = std::max(bottom - height, top);
  for (const std::string& line : lines) {
    drawText(10, y, kLinePx, line, maxW, pitch);
    y += pitch;
  }
  (void)screen_.Refresh();
}

void Painter::drawText(int x, int y, int px, const std::string& text, int maxW, int maxH) {
  if (auto s = screen_.Text(x, y, px, text, maxW, maxH); !s) {
    log_.Printf("render: text %q failed: %v", text, s.error());
  }
}

void Painter::drawImage(const std::string& path, int x, int y, int w, int h) {
  // fitCoverToBox gives the fitted size, and the image is centred in the box. A 600 × 900 cover in
  // an 82 × 82 box at x 10 fits to 54 × 82 and is drawn at x 10 + (82 − 54) / 2 = 24.
  if (path.empty() || w <= 0 || h <= 0) return;
  auto [fw, fh] = fitCoverToBox(path, w, h);
  if (fw < 1 || fh < 1) return;
  if (auto s = screen_.Image(path, x + (w - fw) / 2, y + (h - fh) / 2, fw, fh, h); !s) {
    log_.Printf("render: image %q failed: %v", path, s.error());
  }
}

}  // namespace opds::browser
