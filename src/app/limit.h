#pragma once

#include <cstdint>

namespace opds::app {

// Counts new books against the -limit flag; shared by every source of one
// sync.
struct limiter {
  int64_t limit = 0;  // 0 or less: unlimited
  int64_t taken = 0;

  bool reached() const { return limit > 0 && taken >= limit; }
  void take() { ++taken; }
};

}  // namespace opds::app
