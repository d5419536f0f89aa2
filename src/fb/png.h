#pragma once

#include "base/error.h"
#include "fb/fb.h"

namespace opds::fb::internal {

// Writes image to fd as an 8-bit greyscale PNG with the default compression.
// The error is the bare cause: libpng's message or the failed write's.
[[nodiscard]] Status encodeGrayPng(int fd, const GrayImage& image);

}  // namespace opds::fb::internal
