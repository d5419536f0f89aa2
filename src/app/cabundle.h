#pragma once

#include <string>

namespace opds::app {

// The system's certificate store: the CA file that libcurl reads when it is
// given none (Debian's libcurl and the device build's static one alike).
inline constexpr const char* kSystemCaFile = "/etc/ssl/certs/ca-certificates.crt";

// The CA bundle shipped in the extension folder, beside the binary.
inline constexpr const char* kBundledCaName = "ca-certificates.crt";

// The certificates to verify HTTPS servers with (http::Options::ca_lazy),
// given the folder of the executable: the bundle shipped beside the binary
// ("<exe_dir>/ca-certificates.crt") followed by the system's store, each
// when it is a file with something in it. Both count together: an
// e-reader's own store may lack today's roots, which the bundle brings,
// while a private CA a user added to the device's store keeps working.
// Empty when neither is there (also for an empty exe_dir and no system
// store): libcurl's own default then applies, and its error names the
// missing system file. Never fails; only reads the two files.
std::string CaBundle(const std::string& exe_dir, const std::string& system_ca_file = kSystemCaFile);

}  // namespace opds::app
