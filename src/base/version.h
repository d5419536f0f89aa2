#pragma once

namespace opds {

// The program's version, printed by -version, the sync banner and the
// browser's start line. Written once, in the project() call of the top
// CMakeLists.txt, and handed to the compiler from there.
inline constexpr const char* version = OPDS_VERSION;

}  // namespace opds
