#pragma once

namespace opds::app {

// The program's version, printed by -version, the sync banner and the
// browser's start line.
extern const char* const version;

}  // namespace opds::app
