#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/http.h"

// The cover image cache: one file per (entry id, cover address), fetched
// once, written to a temporary file and renamed into place, so that a cache
// file is either absent or a whole, checked picture.
namespace opds::covers {

// A cover body larger than this is abandoned.
inline constexpr int64_t kMaxCoverBytes = 4 << 20;
// A picture whose header gives a side larger than this is refused.
inline constexpr int kMaxCoverSide = 4096;
// Each cover request's own time-out: a dead cover host never holds the
// screen for long.
inline constexpr std::chrono::seconds kCoverTimeout{20};
// What Tidy trims the cache down to, oldest files first.
inline constexpr int64_t kCacheBudgetBytes = 32 << 20;

// The cache file of a cover: dir joined with the first 12 hexadecimal
// digits of the SHA-1 of the id, a NUL byte and the address, and ".jpg"
// (whatever the picture's real format).
std::string Path(const std::string& dir, const std::string& id, const std::string& url);

// Whether something exists at Path(dir, id, url).
bool Cached(const std::string& dir, const std::string& id, const std::string& url);

// The path of the cached cover, fetching url into it first when missing.
// The body is kept only when it is a JPEG or PNG picture of at most
// kMaxCoverBytes whose sides are 1..kMaxCoverSide pixels; anything else
// fails with a "covers: ..." error and leaves no file behind. The request
// carries the catalog's login only where it reaches (http::Login).
// Safe to call from several threads at once, also for the same cover.
[[nodiscard]] Result<std::string> Ensure(const ContextPtr& ctx, http::Client& client,
                                         const std::string& dir, const std::string& id,
                                         const std::string& url, const http::Login& login = {});

// Start-up care of the cache folder: removes temporary files left by a
// killed process, then trims the cache files to `budget` bytes, oldest
// modification time first. Other files are left alone. Failures are ignored.
// Call it before any Ensure of the run: it takes running fetches' temporary
// files for leftovers.
void Tidy(const std::string& dir, int64_t budget = kCacheBudgetBytes);

// A picture's size in pixels.
struct ImageSize {
  int width = 0;
  int height = 0;
  bool operator==(const ImageSize&) const = default;
};

// The size of a JPEG or PNG picture from the first bytes of its file (the
// header only; the pixels are never decoded). Fails for anything else or a
// damaged header.
[[nodiscard]] Result<ImageSize> ImageSizeOf(std::string_view head);

// ImageSizeOf of the start of a file, reading no more of it than the header
// needs (at most 256 KiB).
[[nodiscard]] Result<ImageSize> ReadImageSize(const std::string& path);

}  // namespace opds::covers
