#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "ui/font.h"

namespace opds::ui {

// How a partial refresh updates the panel: the default waveform, or the
// fast two-level A2 one for quick feedback (keys, labels, indicators).
enum class Waveform { kDefault, kFast };

// Runs a program with an argument list and waits for it; an exit status
// other than zero, or a program that cannot start, is an error.
using CommandRunner =
    std::function<Status(const std::string& program, const std::vector<std::string>& args)>;

// Starts `program` with exactly `args` (no shell, standard streams on
// /dev/null) and waits for it. Fails with "run PROGRAM [ARGS]: CAUSE", the
// cause ("exit status 1", "fork/exec ...: ...") kept as the error's cause.
[[nodiscard]] Status runCommand(const std::string& program, const std::vector<std::string>& args);

// The drawing front end: every operation is one run of the fbink tool.
// Drawing operations change the framebuffer only (-b); the panel shows the
// result after Refresh or RefreshRect. Coordinates are pixels from the
// top-left corner. Used from the browser's event-loop thread only; each call
// blocks until the tool exits.
// The most characters of a text that reach the tool.
inline constexpr size_t kMaxTextRunes = 2000;

class Screen {
 public:
  Screen(std::string fbinkPath, Font font, int widthPx, int heightPx);

  // Clears the whole framebuffer to white. Error: "fbink clear: ...".
  [[nodiscard]] Status ClearAll();
  // Draws `text` in the box from (x, y) that is maxW wide (to the right edge
  // when maxW <= 0) and maxH high (to the bottom when maxH <= 0), px pixels
  // high. An empty text, or px wider than the box, draws nothing and
  // succeeds. A text of more than kMaxTextRunes characters, far more than
  // any box shows, is cut to that many first (never inside a character), so
  // that the tool's argument list holds it. Error: "fbink text: ...".
  [[nodiscard]] Status Text(int x, int y, int px, const std::string& text, int maxW, int maxH);
  // As Text, light on dark.
  [[nodiscard]] Status InvertedText(int x, int y, int px, const std::string& text, int maxW,
                                    int maxH);
  // Draws the image file scaled to width w with its top-left at (x, y); h is
  // the height it will take, which must fit maxH (when maxH > 0), else
  // nothing is drawn and the error is "fbink image: PATH: refused, ...".
  // An empty path draws nothing. Error: "fbink image: ...".
  [[nodiscard]] Status Image(const std::string& path, int x, int y, int w, int h, int maxH);
  // Clears a rectangle; nothing when it is empty. Error: "fbink clear rect: ...".
  [[nodiscard]] Status ClearRect(int x, int y, int w, int h);
  // Updates the whole panel. Error: "fbink refresh: ...".
  [[nodiscard]] Status Refresh();
  // Updates a rectangle of the panel with the given waveform; an empty
  // rectangle refreshes the whole panel (and fails as
  // Refresh does). Error: "fbink refresh rect: ...".
  [[nodiscard]] Status RefreshRect(int x, int y, int w, int h, Waveform waveform);

  const std::string& fbinkPath() const { return fbinkPath_; }
  const Font& font() const { return font_; }
  int widthPx() const { return widthPx_; }
  int heightPx() const { return heightPx_; }

  // How the tool is run; runCommand unless replaced (tests record the
  // command lines here).
  CommandRunner Run;

 private:
  Status text(int x, int y, int px, const std::string& text, int maxW, int maxH, bool inverted);
  Status run(const char* prefix, const std::vector<std::string>& args);

  std::string fbinkPath_;
  Font font_;
  int widthPx_;
  int heightPx_;
};

// A Screen whose Run is runCommand.
std::unique_ptr<Screen> NewScreen(std::string fbinkPath, Font font, int widthPx, int heightPx);

}  // namespace opds::ui
