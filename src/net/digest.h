#pragma once

// HTTP Digest logins answered from a remembered challenge: once a server's
// 401 has named its realm and nonce, later requests to that origin carry
// the answer from the start instead of being refused first (libcurl starts
// every request of a fresh or reset handle without it).

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace opds::http::digest {

// The Digest challenge of a WWW-Authenticate field set, when one offers a
// scheme and algorithm this client can answer (MD5, SHA-256 and their
// -sess forms; qop auth or none).
struct Challenge {
  std::string realm, nonce, opaque, algorithm, qop;
  bool stale = false;
};
std::optional<Challenge> Parse(const std::vector<std::pair<std::string, std::string>>& headers);

// Remembers origin's challenge for the process (every client shares it).
void Learn(const std::string& origin, const Challenge& challenge);
// Forgets it: the answer built from it was refused.
void Forget(const std::string& origin);

// The Authorization value answering origin's remembered challenge for a GET
// of `uri` (the request target as sent: path and query), with the next
// nonce count; nullopt when no challenge is remembered.
std::optional<std::string> Answer(const std::string& origin, const std::string& user,
                                  const std::string& pass, std::string_view uri);

// The answer for one challenge, nonce count and client nonce (exposed for
// tests).
std::string AnswerFor(const Challenge& c, const std::string& user, const std::string& pass,
                      std::string_view uri, unsigned nc, const std::string& cnonce);

}  // namespace opds::http::digest
