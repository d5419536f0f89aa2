// The feeds file: any bytes give a Config and at most one error, and every
// source it keeps has a name and an address.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  opds::config::Loaded loaded = opds::config::Parse(in);
  for (const auto& source : loaded.config.Sources) {
    if (source.Name.empty() || source.URL.empty()) std::abort();
  }
  return 0;
}
