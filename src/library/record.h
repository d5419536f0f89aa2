#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "catalog/feed.h"
#include "device/device.h"

namespace opds::library {

// One book file this program completed.
struct Recorded {
  std::string folder;  // as Device::Dir gave it
  std::string name;    // file name inside folder
  std::string href;    // the acquisition link it was downloaded from
  int64_t length = 0;  // the link's stated length (0: none)
  int64_t size = 0;    // the bytes written

  bool operator==(const Recorded&) const = default;
};

// The program's record of the book files it downloaded, so that a file it
// stored for a link counts as that book whatever its size: servers such as
// calibre rewrite a book's metadata as they serve it, and others round the
// stated length, so the size rarely equals the link's length.
//
// On disk it is a text file of lines appended one write at a time; a line
// that does not read (a torn write, damage) is skipped, so a damaged or
// missing record only makes the files it no longer knows fall back to the
// presence rule by name and stated size.
class Record {
 public:
  // The record kept in `path`; empty when the file is missing or unreadable.
  static Record Load(const std::string& path);
  // Appends one line to the record in `path`, creating its folder (0755)
  // and the file when missing. "record %s: %w" on failure.
  [[nodiscard]] static Status Append(const std::string& path, const Recorded& entry);

  // The latest entry for the file `name` in `folder`; nullptr when unknown.
  const Recorded* Find(const std::string& folder, const std::string& name) const;
  size_t size() const { return entries_.size(); }

  // One entry as a line of the file, and back (nullopt for a line that
  // does not read). Fields are separated by tabs; "%", tab, CR and LF
  // inside a field are percent-encoded.
  static std::string Line(const Recorded& entry);
  static std::optional<Recorded> ParseLine(std::string_view line);

 private:
  std::map<std::pair<std::string, std::string>, Recorded> entries_;
};

// The record file of a device: "downloads.tsv" in its StateDir; empty when
// the device keeps no state.
std::string recordPath(device::Device& dev);

// The device's record as it is on disk now, shared and read again only
// when the file changed (its size or modification time). Never null; empty
// when the device keeps none. Safe from any thread.
std::shared_ptr<const Record> deviceRecord(device::Device& dev);

// Notes in the device's record that `dest` was completed from `link`, with
// its size on disk now. Does nothing for a device without state.
[[nodiscard]] Status recordDownload(device::Device& dev, const std::string& dest,
                                    const catalog::Link& link);

}  // namespace opds::library
