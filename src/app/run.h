#pragma once

#include "app/flags.h"
#include "base/error.h"

namespace opds::app {

// Builds the device, the signal-cancelled context, the configuration and
// the two HTTP clients, then runs the sync or hands over to the browser.
// Returns the error main prints; books that failed do not make it fail.
// flags.version is main's business and ignored here.
[[nodiscard]] Status run(const Flags& flags);

}  // namespace opds::app
