// opds-sim-touch-echo: a small stand-in for the browser that checks the
// simulator's plumbing with the program's own screen and touch modules. It
// starts as the browser does (fbink and font lookup, the screen mode, the
// touchscreen from the input-devices list) and, for every tap the touch
// decoder reports, draws "tap X Y" and refreshes the whole panel. It ends
// with status 0 when the touch input ends. With the argument "arm32" it
// reads as the e-reader's ARM build does: 16-byte event records, and 32-bit
// words in the devices list's bitmaps.
#include <cstdio>
#include <string>

#include "base/context.h"
#include "ui/find_fbink.h"
#include "ui/font.h"
#include "ui/geometry.h"
#include "ui/screen.h"
#include "ui/tap_queue.h"
#include "ui/touch.h"

namespace {

using namespace opds;

Status run(bool arm32) {
  auto fbink = ui::findFbink();
  if (!fbink) return Unexpected(fbink.error());
  auto font = ui::ResolveFont(ui::DefaultFontCandidates());
  if (!font) return Unexpected(font.error());
  ui::Geometry g = ui::DetectGeometry();
  auto screen = ui::NewScreen(*fbink, ui::Font{*font}, g.WidthPx, g.HeightPx);
  if (auto s = screen->ClearAll(); !s) return s;

  auto path = ui::FindTouchDevice(ui::kInputDevicesPath, arm32 ? 32 : ui::kBitmapWordBits);
  if (!path) return Unexpected(path.error());
  auto device = ui::TouchDevice::Open(*path);
  if (!device) return Unexpected(device.error());
  // Ready once the touchscreen is open, as the browser's first screen is:
  // a pipe closed before it is opened would leave the open waiting.
  if (auto s = screen->Text(40, 40, 48, "touch echo: ready", 0, 0); !s) return s;
  if (auto s = screen->Refresh(); !s) return s;
  ContextPtr ctx = Context::Background();
  ui::TapQueue taps;
  ui::TouchReader reader(ctx, std::move(*device), taps,
                         arm32 ? ui::kArm32EventLayout : ui::kNativeEventLayout);
  int n = 0;
  for (;;) {
    ui::TapQueue::Next next = taps.Wait(ctx);
    if (next.event != ui::TapQueue::Event::kTap) return next.result;
    ++n;
    if (auto s = screen->ClearAll(); !s) return s;
    std::string text = "tap " + std::to_string(next.tap.X) + " " + std::to_string(next.tap.Y);
    if (auto s = screen->Text(next.tap.X, next.tap.Y, 40, text, 0, 0); !s) return s;
    if (auto s = screen->Text(40, 40, 48, "taps: " + std::to_string(n), 0, 0); !s) return s;
    if (auto s = screen->Refresh(); !s) return s;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool arm32 = argc > 1 && std::string(argv[1]) == "arm32";
  if (auto s = run(arm32); !s) {
    std::fprintf(stderr, "touch echo: %s\n", s.error().message().c_str());
    return 1;
  }
  return 0;
}
