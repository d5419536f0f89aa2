/*
 * Draws the browser's plain screens and pieces: a full-panel message wrapped to the panel width,
 * the loading indicator, text and cover pictures, logging each drawing failure instead of
 * returning it. Widths are estimated rather than measured: approxTextWidth counts UTF-8 characters
 * at six tenths of the text size, and WrapText breaks on spaces and newlines using that estimate.
 * A cover is chosen by coverHref and fetched by coverFile into the cover cache, and an href that
 * failed is remembered in the level's failedCovers. NoteLoginRefusal sets the flag that showError
 * reads and clears on its next call.
 */
#include <algorithm>
#include <utility>

#include "base/format.h"
#include "browser/browse.h"
#include "browser/browser.h"
#include "browser/fit.h"
#include "browser/strings.h"

namespace opds::browser {

namespace {

constexpr std::string_view kImageRel = "http://opds-spec.org/image";
constexpr std::string_view kThumbnailRel = "http://opds-spec.org/image/thumbnail";
constexpr int kLinePx = 40;

}  // namespace

std::string coverCacheDir() { return std::string(kExtensionDir) + "/covers"; }

// Skips UTF-8 continuation bytes (10xxxxxx), so each character counts once: "héllo" at 40 px is 5
// characters, 5*40*6/10 = 120.
int approxTextWidth(std::string_view text, int px) {
  int64_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return static_cast<int>(n * px * 6 / 10);
}

int oneLineHeight(int px) { return px + 10; }

// Gives one line per newline-separated paragraph, even an empty one, so empty text gives one empty
// line and a trailing newline adds an empty last line.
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
    // A word that does not fit starts a new line; one wider than maxW on its own is split between
    // characters, and a single character wider than maxW still gets a line of its own.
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
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view paragraph = text.substr(start, end - start);
    for (size_t w = 0; w < paragraph.size();) {
      size_t blank = paragraph.find(' ', w);
      if (blank == std::string_view::npos) blank = paragraph.size();
      // Runs of spaces give empty words, which addWord skips, so they collapse to one space.
      addWord(paragraph.substr(w, blank - w));
      w = blank + 1;
    }
    lines.push_back(std::exchange(line, ""));
    start = end + 1;
  }
  return lines;
}

// A thumbnail is preferred over the full image; rels match by prefix, and an empty result means no
// cover.
std::string coverHref(const catalog::Entry& entry) {
  for (const auto& link : entry.Links) {
    if (link.Rel.starts_with(kThumbnailRel)) return link.Href;
  }
  for (const auto& link : entry.Links) {
    if (link.Rel.starts_with(kImageRel) && !link.Href.empty()) return link.Href;
  }
  return "";
}

void browser::showLoading(const std::string& text) {
  const ui::Rect l = loadingRect();
  drawText(l.X + 10, l.Y + (l.H - kLinePx) / 2, kLinePx, text, l.W - 20, oneLineHeight(kLinePx));
  if (auto s = screen->RefreshRect(l.X, l.Y, l.W, l.H, ui::Waveform::kFast); !s) {
    log->Printf("render: loading indicator refresh failed: %v", s.error());
  }
}

void browser::drawLine(const std::string& text) {
  (void)screen->ClearAll();
  const int maxW = layout.Bounds.W - 20;
  const int pitch = oneLineHeight(kLinePx);
  std::vector<std::string> lines = WrapText(text, kLinePx, maxW);
  // From the middle of the panel down; a text too long for that starts
  // higher, and what does not fit between the title bar and the footer is
  // left out.
  const int top = layout.TitleBar.Y + layout.TitleBar.H;
  const int bottom = layout.Footer.Y;
  // At least one line is kept even when the band is shorter than one pitch; e.g. top 100, bottom
  // 1000, pitch 50 gives room 18.
  const size_t room = static_cast<size_t>(std::max((bottom - top) / pitch, 1));
  if (lines.size() > room) lines.resize(room);
  const int height = static_cast<int>(lines.size()) * pitch;
  // With Bounds.H 1400, y starts at 700; ten lines of 50 end at 1200, past a bottom of 1000, so y
  // moves up to max(500, 100) = 500.
  int y = layout.Bounds.H / 2;
  if (y + height > bottom) y = std::max(bottom - height, top);
  for (const std::string& line : lines) {
    drawText(10, y, kLinePx, line, maxW, pitch);
    y += pitch;
  }
  (void)screen->Refresh();
}

void browser::showError(const Error& err) {
  std::string line = std::string(currentText().ErrorPrefix) + err.message();
  // The exchange clears the flag on every error shown, so the hint appears at most once, and only
  // for an HTTP 401.
  if (std::exchange(login_hint_due, false) && err.HTTPStatus() == 401) {
    line += "\n" + std::string(currentText().LoginHint);
  }
  drawLine(line);
  (void)pause(kErrorPause);
}

Error browser::NoteLoginRefusal(Error err, bool loginConfigured) {
  // Any other error, or a configured login, clears a hint that is still pending.
  login_hint_due = !loginConfigured && err.HTTPStatus() == 401;
  return err;
}

void browser::drawText(int x, int y, int px, const std::string& text, int maxW, int maxH) {
  if (auto s = screen->Text(x, y, px, text, maxW, maxH); !s) {
    log->Printf("render: text %q failed: %v", text, s.error());
  }
}

void browser::drawImage(const std::string& path, int x, int y, int w, int h) {
  if (path.empty() || w <= 0 || h <= 0) return;
  auto [fw, fh] = fitCoverToBox(path, w, h);
  if (fw < 1 || fh < 1) return;
  if (auto s = screen->Image(path, x + (w - fw) / 2, y + (h - fh) / 2, fw, fh, h); !s) {
    log->Printf("render: image %q failed: %v", path, s.error());
  }
}

std::optional<std::string> browser::coverFile(const frame& f, const catalog::Entry& entry) {
  const std::string href = coverHref(entry);
  // An href that already failed for this level is not fetched again.
  if (href.empty() || f.failedCovers->Has(href)) return std::nullopt;
  auto path = covers::Ensure(ctx, *transferClient, coverDir, entry.ID, href, f.login);
  if (!path) {
    // Failures for which leftBehind is true are not remembered, so that cover is tried again
    // later.
    if (!leftBehind(path.error(), ctx)) f.failedCovers->Add(href);
    return std::nullopt;
  }
  return *path;
}

}  // namespace opds::browser
