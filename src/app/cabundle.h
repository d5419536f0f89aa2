#pragma once

#include <string>

namespace opds::app {

// The system's certificate store: the CA file that libcurl reads when it is
// given none (Debian's libcurl and the device build's static one alike).
inline constexpr const char* kSystemCaFile = "/etc/ssl/certs/ca-certificates.crt";

// The CA bundle shipped in the extension folder, beside the binary.
inline constexpr const char* kBundledCaName = "ca-certificates.crt";

// The CA file to verify HTTPS servers with (http::Options::ca_file), given
// the folder of the executable:
//  - empty, meaning the system's store, when system_ca_file is a file with
//    something in it;
//  - else "<exe_dir>/ca-certificates.crt" when that file has something in it
//    (the e-reader, whose own store is missing);
//  - else empty (also for an empty exe_dir): nothing better is at hand, and
//    libcurl's error then names the missing system file.
// The system's certificate folder is not consulted: libcurl refuses every
// HTTPS request when its default CA file is missing, whatever the folder
// holds. Never fails; only reads file information.
std::string CaBundle(const std::string& exe_dir, const std::string& system_ca_file = kSystemCaFile);

}  // namespace opds::app
