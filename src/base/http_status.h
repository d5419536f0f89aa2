#pragma once

#include <string_view>

namespace opds {

// The standard reason phrase of an HTTP status code ("Not Found" for 404),
// or "" for a code without one.
std::string_view StatusText(int code);

}  // namespace opds
