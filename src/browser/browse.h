#pragma once

#include <optional>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/http.h"
#include "catalog/client.h"
#include "config/config.h"
#include "device/device.h"

namespace opds::browser {

// The largest number of catalog pages the browser fetches for one list.
extern int maxFetchedPages;
// Stores n when it is at least 1, else 400.
void setMaxFetchedPages(int64_t n);

// Runs the interactive touch browser until the user leaves it.
[[nodiscard]] Status browse(const ContextPtr& ctx, device::Device& dev, catalog::Client& catalog,
                            http::Client& downloads, const std::vector<config::Source>& sources,
                            const std::optional<Error>& config_error);

}  // namespace opds::browser
