// The touch decoder on a stream of raw event records, in both record
// layouts the program reads.
#include <cstdint>
#include <span>

#include "ui/evdev.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (opds::ui::EventLayout layout : {opds::ui::kArm32EventLayout, opds::ui::kNativeEventLayout}) {
    opds::ui::TapDecoder decoder(layout);
    std::span<const uint8_t> rest(data, size);
    while (!rest.empty()) {
      size_t n = rest.size() < layout.size ? rest.size() : layout.size;
      (void)decoder.Feed(rest.first(n));
      rest = rest.subspan(n);
    }
  }
  return 0;
}
