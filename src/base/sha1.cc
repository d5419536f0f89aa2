/*
 * Hashes the bytes with OpenSSL's one-shot SHA1 into a 20-byte digest, then writes each byte as
 * two lower-case hex digits, high nibble first.
 */
#include "base/sha1.h"

#include <openssl/sha.h>

namespace opds {

std::string Sha1Hex(std::string_view data) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA_DIGEST_LENGTH);
  for (unsigned char b : digest) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace opds
