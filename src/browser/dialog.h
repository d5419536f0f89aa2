#pragma once

#include "catalog/feed.h"

namespace opds::browser {

// The open format dialog of one book. Its rows, their states and drawing
// are the format dialog's own (dialog.cc); the list screen only asks
// whether one is open (browser::dialog).
struct dialogState {
  catalog::Entry entry;
};

}  // namespace opds::browser
