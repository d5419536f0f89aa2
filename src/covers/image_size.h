#pragma once

#include <cstddef>
#include <string_view>

// Header reading shared by the cache's fetch and ReadImageSize.
namespace opds::covers::internal {

// The most of a file's start that is read to find a picture's size: room
// for the metadata segments a JPEG may carry before its frame header.
inline constexpr size_t kMaxHeadBytes = 256 << 10;

// Whether head (at least 8 bytes of it, when there are that many) starts
// like a PNG or a JPEG file.
bool LooksLikePicture(std::string_view head);

}  // namespace opds::covers::internal
