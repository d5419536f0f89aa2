#pragma once

// One book fetch for both modes: the sync and the browser's format dialog
// each call FetchBook and put its outcome in their own words.

#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "catalog/feed.h"
#include "device/device.h"
#include "download/download.h"
#include "library/record.h"
#include "net/http.h"

namespace opds::library {

// Whether FetchBook downloads, or only says what it would download. With
// kStage the download is left staged (Fetched::staged) for the caller to
// finish, on any thread, and then record with recordFetched: the next
// book's transfer need not wait for this one to reach storage.
enum class FetchMode { kDownload, kStage, kDryRun };

// What the caller hears while a fetch runs, all on the calling thread.
struct FetchHooks {
  // The book is not on the device and is about to be fetched: before its
  // folder is made (not called in a dry run).
  std::function<void()> absent;
  // The staging file is locked: the transfer is this run's from now on.
  std::function<void()> started;
  // Bytes so far and the expected size (-1 when unknown), as download::Get.
  download::ProgressFn progress;
};

// How one fetch ended.
struct Fetched {
  enum class Kind {
    kPresent,     // on the device already (path)
    kDownloaded,  // downloaded to path and recorded (record_error: the record failed)
    kStaged,      // kStage: downloaded, to be finished (staged) and recorded
    kWouldFetch,  // dry run: not present, would go to path
    kBusy,        // another run holds the staging file and is writing the book now
    kFailed,      // error, at step
  };
  // Where a failure happened.
  enum class Step { kNone, kResolve, kMkdir, kDownload };

  Kind kind = Kind::kFailed;
  Step step = Step::kNone;
  std::string format;                      // BookFormat of the link
  std::string folder;                      // the device folder for the format
  std::string path;                        // the book file (empty when the lookup failed)
  std::optional<Error> error;              // kFailed and kBusy: the cause, whole
  std::optional<Error> record_error;       // kDownloaded: noting it in the record failed
  std::optional<download::Staged> staged;  // kStaged
  int64_t size = 0;                        // kDownloaded and kStaged: the file's size
  std::optional<std::string> rel;          // the link as the lookup put it for the record
};

// Fetches the book of `link` (one of entry's acquisition links) unless it
// is on the device already (resolveLink): the folder for its format is
// made (0755), the download locks NAME.part, streams into it with progress
// and renames it into place, and the completed file is noted in the
// device's record for `catalog` (with kStage the caller does these two).
// Whether another run is writing the book is decided by that lock alone.
// `login` is the login of the page the book was listed on; the download
// carries it only where it reaches.
Fetched FetchBook(const ContextPtr& ctx, device::Device& dev, http::Client& client,
                  const CatalogRef& catalog, const catalog::Entry& entry, const catalog::Link& link,
                  const http::Login& login, FetchMode mode, const FetchHooks& hooks = {});

// Notes a finished kStaged fetch in the device's record, as FetchBook does
// for kDownloaded (the same arguments as the FetchBook call).
[[nodiscard]] Status recordFetched(device::Device& dev, const CatalogRef& catalog,
                                   const catalog::Entry& entry, const catalog::Link& link,
                                   const Fetched& got);

}  // namespace opds::library
