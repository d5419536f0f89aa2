#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device/device.h"

namespace opds::app {

inline const std::string kDefaultConfigPath = std::string(device::kExtensionDir) + "/feeds.conf";

// The command line's values, as main and run take them.
struct Flags {
  std::string config = kDefaultConfigPath;  // the feeds file
  std::string local;                        // empty: on the e-reader
  bool dry_run = false;
  int64_t limit = 0;
  bool browse = false;
  bool version = false;
};

// What parsing the command line decided.
struct ParsedFlags {
  enum class Outcome { kRun, kHelp, kError };
  Outcome outcome = Outcome::kRun;
  Flags flags;
  std::string error;  // for kError: the message naming the flag
};

// Parses the arguments after the program name. A flag is "-name" or
// "--name", its value "-name=value" or "-name value" (a bool flag takes a
// value only after "="). Parsing stops at the first argument that is not a
// flag, or after a lone "--"; the rest is ignored. -h and -help ask for help.
ParsedFlags ParseFlags(const std::vector<std::string>& args);

// The usage text: the flags in their fixed order with their help texts.
std::string Usage(const std::string& program);

}  // namespace opds::app
