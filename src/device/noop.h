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
  // The base folder.
  std::string LibraryRoot() override { return base_; }

  const std::string& base() const { return base_; }

 private:
  std::string base_;
  std::FILE* out_;
};

}  // namespace opds::device
