#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "browser/frame.h"
#include "browser/navigator.h"
#include "browser/painter.h"
#include "browser/prefetch.h"
#include "catalog/feed.h"
#include "config/config.h"
#include "device/device.h"

// The list screen: the top level's rows or grid tiles, the footer and the
// setup screen.
namespace opds::browser {

// The setup screen's lines in t's language; with a configuration error
// other than a missing file, a seventh line with the error.
std::vector<std::string> setupMessageLines(const uiText& t, const std::optional<Error>& configErr);

// What draws a level. It owns the configuration error the setup screen
// shows; the painter, the covers, the device (asked whether a book is
// there) and the navigator (whose top level is drawn) are the browser's
// and outlive it. Loop thread only.
class ListView {
 public:
  ListView(Painter& painter, CoverLoader& covers, device::Device& dev, Navigator& nav,
           std::optional<Error> configErr)
      : painter_(painter),
        covers_(covers),
        dev_(dev),
        nav_(nav),
        configErr_(std::move(configErr)) {}
  ListView(const ListView&) = delete;
  ListView& operator=(const ListView&) = delete;

  // Draws the top level into a cleared framebuffer; the caller refreshes.
  void renderFrame();
  void renderSourceRow(int i, const config::Source& source);
  void renderEntryRow(int i, const catalog::Entry& entry);
  void renderCell(int i, const catalog::Entry& entry);
  void renderFooter(const std::string& indicator);
  void renderSetupMessage();

 private:
  Painter& painter_;
  CoverLoader& covers_;
  device::Device& dev_;
  Navigator& nav_;
  const std::optional<Error> configErr_;
};

}  // namespace opds::browser
