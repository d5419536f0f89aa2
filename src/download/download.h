#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "net/http.h"

namespace opds::download {

// Called after each chunk written: bytes the finished file holds so far and
// its expected size (-1 when the server did not tell). Runs on the caller's
// thread between a write and the next read, so it must return quickly.
using ProgressFn = std::function<void(int64_t done, int64_t total)>;

struct GetOptions {
  // HTTP basic authentication when user is not empty (the caller decides;
  // the http layer keeps it to the URL's origin).
  std::string user, pass;
  // The media type of the acquisition link; an HTML page is accepted as the
  // book only when this says text/html.
  std::string link_type;
};

// Downloads url to dest, resuming a transfer that stopped part-way. The
// bytes received so far live in dest + ".part", and the validator (ETag or
// Last-Modified) of the response they came from in dest + ".part.meta"; the
// next call asks only for the rest, and only of the same version of the
// file. The finished file is flushed to storage and renamed to dest, which
// it replaces. dest's folder must exist. Fails with the cause wrapped in
// "download URL: ..." (and other prefixes naming the failed step); the
// staged files are kept or removed as suits the next attempt. Cancelling
// ctx stops the transfer and keeps the staged bytes. Not safe for two calls
// with the same dest at once.
[[nodiscard]] Status Get(const ContextPtr& ctx, http::Client& client, const std::string& url,
                         const std::string& dest, const ProgressFn& progress = nullptr,
                         const GetOptions& options = {});

}  // namespace opds::download
