#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "net/http.h"

namespace opds::download {

// Called after each chunk written: bytes the finished file holds so far and
// its expected size (-1 when the server did not tell). Runs on the caller's
// thread between a write and the next read, so it must return quickly.
using ProgressFn = std::function<void(int64_t done, int64_t total)>;

struct GetOptions {
  // The catalog's login, sent only where it reaches (http::Login).
  http::Login login;
  // The media type of the acquisition link and its format name
  // (catalog::Format); an HTML page is accepted as the book only when one of
  // them says html (or xhtml).
  std::string link_type;
  std::string link_format;
  // The length the catalog states for the file; 0 when none. A body that
  // ends only when the server closes the connection is complete only when
  // it has this length.
  int64_t stated_length = 0;
  // Called once the staging file is locked for this call, before the first
  // request: the transfer is this caller's from then on. Not called when
  // another writer holds the file (IsBusy) or the address is refused.
  std::function<void()> on_locked;
};

// Downloads url to dest, resuming a transfer that stopped part-way. The
// bytes received so far live in dest + ".part", and the validator (ETag or
// Last-Modified) of the response they came from, with the address they came
// from, in dest + ".part.meta" (the validator on the first line, the address
// on the second); the next call asks only for the rest, and only of the same
// version of the file at the same address. A partial answer that stops
// short of the complete length is followed by a request for the rest. The
// finished file is flushed to storage and renamed to dest, which it
// replaces. dest's folder must exist. Fails with the cause wrapped in
// "download URL: ..." (and other prefixes naming the failed step); the
// staged files are kept or removed as suits the next attempt. Cancelling
// ctx stops the transfer and keeps the staged bytes. The staging file is
// opened without following links and locked while it is written: a call for
// a dest whose staging file another process or call holds fails at once
// with an error that IsBusy recognises. Gives the size of the finished
// file.
[[nodiscard]] Result<int64_t> Get(const ContextPtr& ctx, http::Client& client,
                                  const std::string& url, const std::string& dest,
                                  const ProgressFn& progress = nullptr,
                                  const GetOptions& options = {});

// A download whose bytes are all in its staging file, which stays open and
// locked until Finish flushes it to storage and gives it its name. Finish
// may run on another thread. A Staged dropped unfinished leaves its staging
// file for the next run.
class Staged {
 public:
  Staged(UniqueFd file, std::string part, std::string dest, std::string meta, int64_t size)
      : file_(std::move(file)),
        part_(std::move(part)),
        dest_(std::move(dest)),
        meta_(std::move(meta)),
        size_(size) {}

  // Flushes the file to storage, renames it to dest and lets go of it.
  [[nodiscard]] Status Finish();
  int64_t size() const { return size_; }

 private:
  UniqueFd file_;
  std::string part_, dest_, meta_;
  int64_t size_;
};

// Get without its last step: the caller finishes the download.
[[nodiscard]] Result<Staged> GetStaged(const ContextPtr& ctx, http::Client& client,
                                       const std::string& url, const std::string& dest,
                                       const ProgressFn& progress = nullptr,
                                       const GetOptions& options = {});

// Whether another process (or call) is writing dest's staging file now.
bool InUse(const std::string& dest);

// Whether err says that the staging file was held by another writer.
bool IsBusy(const Error& err);

}  // namespace opds::download
