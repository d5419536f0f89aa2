#pragma once

#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace opds::config {

// One configured catalog.
struct Source {
  std::string Name;  // never empty
  std::string URL;   // never empty
  std::string User;  // empty: no login
  std::string Pass;

  bool operator==(const Source&) const = default;
};

// What the feeds file holds.
struct Config {
  std::vector<Source> Sources;
  std::string Lang = "en";  // "en" or "vi"
  int64_t MaxPages = 0;     // 0: not set
  int64_t SyncPages = 0;    // "sync-pages": pages a sync reads per source; 0: not set (20)
  std::string Probe;        // network probe "host:port"; empty: the default
  // "request-gap": the least time in milliseconds between the starts of two
  // requests to one server, for the sync and the browser's background work.
  int64_t RequestGapMs = 0;
};

// The longest request-gap the feeds file may ask for: a minute.
inline constexpr int64_t kMaxRequestGapMs = 60000;

// A Config together with the first error found, if any: a file with bad
// lines still yields its good sources and settings.
struct Loaded {
  Config config;
  std::optional<Error> error;
};

// Reads the feeds file at path. A file that cannot be opened gives an empty
// Config and "open config: %w".
Loaded Load(const std::string& path);

// Reads feeds-file lines to the end of `in`.
Loaded Parse(std::istream& in);

}  // namespace opds::config
