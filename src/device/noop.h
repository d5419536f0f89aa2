#pragma once

#include <cstdio>
#include <string>

#include "device/device.h"

namespace opds::device {

// The off-device machine: books under `base`, lines to `out` (standard
// output when null), nothing to start, stop or re-index.
class Noop : public Device {
 public:
  explicit Noop(std::string base, std::FILE* out = nullptr) : base_(std::move(base)), out_(out) {}

  std::string Dir(const std::string& format) override;
  void WriteLine(const std::string& line) override;
  Status Reindex() override { return Ok(); }
  Status Start(const ContextPtr&) override { return Ok(); }
  void Stop() override {}
  // A hidden folder ".opds" under the base folder.
  std::string StateDir() override;

  const std::string& base() const { return base_; }

 private:
  std::string base_;
  std::FILE* out_;
};

// `a` and `b` joined by one separator, cleaned of "." elements, doubled
// separators and resolvable "..".
std::string JoinPath(const std::string& a, const std::string& b);
// The shortest path naming the same file by lexical processing alone.
std::string CleanPath(const std::string& path);

}  // namespace opds::device
