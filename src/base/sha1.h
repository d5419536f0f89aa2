#pragma once

#include <string>
#include <string_view>

namespace opds {

// SHA-1 of the bytes, as 40 lower-case hexadecimal digits.
std::string Sha1Hex(std::string_view data);

}  // namespace opds
