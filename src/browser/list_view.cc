/*
 * Draws the navigator's top level into the framebuffer: the title bar, then either the setup
 * screen (the root level with no sources) or one page of source rows, entry rows or grid cells,
 * then a five-zone footer. renderFrame picks the page's slice and hands each item to the row or
 * cell renderer; these place their text and images by the painter's layout. Covers come from the
 * cover loader, and a cell's check mark from asking the device and library whether the book is
 * present. The setup screen's lines come from setupMessageLines and stop short of the footer.
 */
#include "browser/list_view.h"

#include <algorithm>

#include "browser/formats.h"
#include "browser/strings.h"
#include "library/name.h"

namespace opds::browser {

using ui::Rect;

namespace {

// Text sizes in pixels, passed to drawText; kSmallFooterPx is used only for an indicator too wide
// for its footer zone.
constexpr int kRowTitlePx = 40;
constexpr int kAuthorPx = 32;
constexpr int kFooterPx = 44;
constexpr int kSmallFooterPx = 32;
constexpr const char* kMark = "\u2713";  // ✓

}  // namespace

void ListView::renderFrame() {
  const frame& f = nav_.top();
  painter_.drawTitleBar(f.header);
  // The footer's indicator here uses kListPerPage, as itemsPerPage is never asked for this frame.
  if (f.isRoot && f.sources.empty()) {
    renderSetupMessage();
    renderFooter(footerIndicator(f, kListPerPage, nav_.maxFetchedPages(), nav_.levelBudgetBytes()));
    return;
  }
  const int per = itemsPerPage(f);
  const bool grid = f.isGrid();
  for (int i = 0; i < per; ++i) {
    // Computed in 64 bits so a large page number cannot overflow int. With page 2 and 6 per page,
    // slot 1 shows item 13. The last page may be partial, hence the break at count().
    const int64_t index = int64_t{f.page} * per + i;
    if (index >= f.count()) break;
    const auto k = static_cast<size_t>(index);
    if (grid) {
      renderCell(i, f.entries[k]);
    } else if (f.isRoot) {
      // The root level lists sources, not entries.
      renderSourceRow(i, f.sources[k]);
    } else {
      renderEntryRow(i, f.entries[k]);
    }
  }
  renderFooter(footerIndicator(f, per, nav_.maxFetchedPages(), nav_.levelBudgetBytes()));
}

void ListView::renderSourceRow(int i, const config::Source& source) {
  const Rect r = painter_.layout().RowRect(i);
  const ui::Point p = painter_.layout().TitlePos(i);
  // The width leaves a 10 px margin before the row's right edge.
  painter_.drawText(p.X, p.Y, kRowTitlePx, source.Name, r.X + r.W - p.X - 10,
                    oneLineHeight(kRowTitlePx));
}

void ListView::renderEntryRow(int i, const catalog::Entry& entry) {
  const Rect r = painter_.layout().RowRect(i);
  const Rect t = painter_.layout().ThumbRect(i);
  const int right = r.X + r.W;
  // A zero-width thumbnail box means this layout has no thumbnail column.
  if (t.W > 0) {
    if (auto path = covers_.coverFile(nav_.top(), entry))
      painter_.drawImage(*path, t.X, t.Y, t.W, t.H);
  }
  const ui::Point p = painter_.layout().TitlePos(i);
  painter_.drawText(p.X, p.Y, kRowTitlePx, entry.Title, right - p.X - 10,
                    oneLineHeight(kRowTitlePx));
  if (!entry.Author.empty()) {
    const ui::Point a = painter_.layout().AuthorPos(i);
    painter_.drawText(a.X, a.Y, kAuthorPx, entry.Author, right - a.X - 10,
                      oneLineHeight(kAuthorPx));
  }
}

void ListView::renderCell(int i, const catalog::Entry& entry) {
  const Rect k = painter_.layout().CaptionRect(i);
  if (auto path = covers_.coverFile(nav_.top(), entry)) {
    const Rect c = painter_.layout().CoverBoxRect(i);
    painter_.drawImage(*path, c.X, c.Y, c.W, c.H);
  }
  // The book as the sync stores it (its preferred format, EPUB included), or
  // any format the dialog offers.
  const bool present = entry.Kind == catalog::KindAcquisition &&
                       (library::entryPresent(dev_, nav_.top().catalog, entry) ||
                        anyFormatPresent(dev_, nav_.top().catalog, entry));
  const int markW = approxTextWidth(kMark, kRowTitlePx);
  // When the mark is drawn, the title gives up the mark's width plus a 10 px gap.
  const int m = present ? markW + 10 : 0;
  painter_.drawText(k.X, k.Y, kRowTitlePx, entry.Title, k.W - m, oneLineHeight(kRowTitlePx));
  if (present) {
    // Flush with the caption's right edge, but never so near the panel's
    // edge that the glyph's box would be too narrow to draw it.
    const int x = std::min(k.X + k.W - markW,
                           painter_.layout().Bounds.X + painter_.layout().Bounds.W - kRowTitlePx);
    painter_.drawText(x, k.Y, kRowTitlePx, kMark, 0, oneLineHeight(kRowTitlePx));
  }
  // The author goes on a second line only when the caption is taller than one title line.
  if (!entry.Author.empty() && k.H > oneLineHeight(kRowTitlePx)) {
    painter_.drawText(k.X, k.Y + oneLineHeight(kRowTitlePx), kAuthorPx, entry.Author, k.W,
                      oneLineHeight(kAuthorPx));
  }
}

void ListView::renderFooter(const std::string& indicator) {
  const Rect& f = painter_.layout().Footer;
  // Five equal zones. With a footer 1236 wide, z is 247, and label k starts at f.X + 247k + 10
  // with room for 227 px. A footer under 5 px wide draws nothing.
  const int z = f.W / 5;
  if (z < 1) return;
  const uiText& t = painter_.text();
  const std::string labels[5] = {std::string(t.FooterBack), std::string(t.FooterPrev), indicator,
                                 std::string(t.FooterNext), std::string(t.Search)};
  std::string logged;
  for (int k = 0; k < 5; ++k) {
    int px = kFooterPx;
    // Only the indicator, zone 2, may shrink, and only when its approximate width passes the
    // zone's usable width.
    if (k == 2 && approxTextWidth(indicator, kFooterPx) > z - 20) px = kSmallFooterPx;
    const int x = f.X + z * k + 10;
    const int y = f.Y + (f.H - px) / 2;
    painter_.drawText(x, y, px, labels[k], z - 20, oneLineHeight(px));
    if (k > 0) logged += ' ';
    // Builds one log line that lists every label with its position.
    logged += Sprintf("%q@(%d,%d)", labels[k], x, y);
  }
  painter_.log().Printf("render: footer rect=%+v labels=%s", f, logged);
}

std::vector<std::string> setupMessageLines(const uiText& t, const std::optional<Error>& configErr) {
  std::vector<std::string> lines = {std::string(t.SetupNoSources),
                                    std::string(t.SetupEditFile),
                                    "extensions/opds/feeds.conf",
                                    std::string(t.SetupLineFormat),
                                    "Project Gutenberg|https://www.gutenberg.org/ebooks.opds/",
                                    std::string(t.SetupQuitHint)};
  // A missing file is the normal first run, so it adds no error line; any other error is shown.
  if (configErr && !configErr->Is(ErrorKind::kNotExist)) {
    lines.push_back(std::string(t.ErrorPrefix) + configErr->message());
  }
  return lines;
}

void ListView::renderSetupMessage() {
  int y = painter_.layout().TitleBar.Y + painter_.layout().TitleBar.H + 40;
  const auto lines = setupMessageLines(painter_.text(), configErr_);
  for (size_t k = 0; k < lines.size(); ++k) {
    // The first line is larger than the rest.
    const int px = k == 0 ? 40 : 32;
    // Lines that would come within 10 px of the footer's top are dropped, and so is everything
    // after them.
    if (y + px + 10 > painter_.layout().Footer.Y) break;
    painter_.drawText(30, y, px, lines[k], painter_.layout().Bounds.W - 60, oneLineHeight(px));
    y += px + 30;
  }
}

}  // namespace opds::browser
