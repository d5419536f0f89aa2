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

int approxTextWidth(std::string_view text, int px) {
  int64_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return static_cast<int>(n * px * 6 / 10);
}

int oneLineHeight(int px) { return px + 10; }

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
  drawText(10, layout.Bounds.H / 2, kLinePx, text, layout.Bounds.W - 20, oneLineHeight(kLinePx));
  (void)screen->Refresh();
}

void browser::showError(const Error& err) {
  drawLine(std::string(currentText().ErrorPrefix) + err.message());
  (void)pause(kErrorPause);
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
  if (href.empty() || f.failedCovers->Has(href)) return std::nullopt;
  auto path = covers::Ensure(ctx, *transferClient, coverDir, entry.ID, href, f.login);
  if (!path) {
    if (!leftBehind(path.error(), ctx)) f.failedCovers->Add(href);
    return std::nullopt;
  }
  return *path;
}

}  // namespace opds::browser
