/*
 * Reads Digest challenges out of WWW-Authenticate fields and builds the Authorization values that
 * answer them. Parse splits each field into comma-separated pieces with Pieces, turns each piece
 * into a name and value with Param, and keeps the first Digest challenge whose nonce, qop and
 * algorithm can be answered. Learn stores a challenge per origin in one process-wide map behind a
 * mutex. Answer takes the next nonce count from that map and hands off to AnswerFor, which hashes
 * with Hash and quotes with Quoted. Forget drops an origin, so Answer returns nullopt until Learn
 * is called again.
 */
#include "net/digest.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <map>
#include <mutex>

#include "base/format.h"
#include "base/strings.h"

namespace opds::http::digest {
namespace {

std::string_view TrimBlanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The pieces of a header value between commas outside quoted strings.
std::vector<std::string_view> Pieces(std::string_view value) {
  std::vector<std::string_view> out;
  bool quoted = false;
  size_t start = 0;
  // The loop runs one past the end so that the last piece is pushed too, and an empty value yields
  // one empty piece. For a="x,y", b=1 the comma inside the quotes is skipped, giving the pieces
  // a="x,y" and b=1.
  for (size_t i = 0; i <= value.size(); ++i) {
    // A quote preceded by a backslash is escaped and does not open or close a quoted string.
    if (i < value.size() && value[i] == '"' && (i == 0 || value[i - 1] != '\\')) quoted = !quoted;
    if (i < value.size() && (quoted || value[i] != ',')) continue;
    out.push_back(TrimBlanks(value.substr(start, i - start)));
    start = i + 1;
  }
  return out;
}

// name=value or name="quoted value" (backslash escapes undone).
std::optional<std::pair<std::string, std::string>> Param(std::string_view piece) {
  size_t eq = piece.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  // Names are lowered so that Realm and realm set the same field in Parse; the value keeps its
  // case.
  std::string name = AsciiLower(TrimBlanks(piece.substr(0, eq)));
  std::string_view raw = TrimBlanks(piece.substr(eq + 1));
  std::string value;
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
    raw = raw.substr(1, raw.size() - 2);
    for (size_t i = 0; i < raw.size(); ++i) {
      // A lone backslash at the very end has nothing to escape and is kept as it stands.
      if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
      value += raw[i];
    }
  } else {
    value = std::string(raw);
  }
  return std::make_pair(name, value);
}

std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // Escapes the same two characters that Param unescapes.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The hash an algorithm names, as lower-case hexadecimal.
std::string Hash(std::string_view algorithm, std::string_view data) {
  // Only the first seven characters are compared, so SHA-256-sess also picks SHA-256. Every other
  // name, MD5-sess included, picks MD5.
  const EVP_MD* md = EqualFold(algorithm.substr(0, 7), "SHA-256") ? EVP_sha256() : EVP_md5();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    // Each byte becomes two digits, high nibble first: 0x3c gives "3c".
    hex += kHex[out[i] >> 4];
    hex += kHex[out[i] & 15];
  }
  return hex;
}

std::string ClientNonce() {
  // Twelve random bytes give a 24-digit hexadecimal client nonce.
  unsigned char bytes[12];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return "0123456789abcdef01234567";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : bytes) {
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

// A remembered challenge and the last nonce count sent with it; 0 means no answer has been built
// from it yet.
struct Remembered {
  Challenge challenge;
  unsigned nc = 0;
};

struct Store {
  std::mutex mu;
  std::map<std::string, Remembered> origins;  // guarded by mu
};

// Created on first use and shared by every caller in the process.
Store& store() {
  static Store s;
  return s;
}

}  // namespace

std::optional<Challenge> Parse(const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [field, value] : headers) {
    if (!EqualFold(field, "WWW-Authenticate")) continue;
    std::optional<Challenge> c;
    for (std::string_view piece : Pieces(value)) {
      size_t sp = piece.find_first_of(" \t");
      std::string_view word = piece.substr(0, sp);
      // A first word without '=' is a scheme name, and the pieces after it belong to that scheme
      // until the next one appears.
      if (!word.empty() && word.find('=') == std::string_view::npos) {
        // A new challenge begins; a Digest one read before it is complete.
        if (c) break;
        // Parameters of other schemes are skipped, because c stays empty until a Digest scheme
        // appears.
        if (!EqualFold(word, "Digest")) continue;
        c = Challenge{};
        // The scheme word is cut off so that the rest of the piece, if any, is read as the first
        // parameter.
        piece = sp == std::string_view::npos ? std::string_view() : TrimBlanks(piece.substr(sp));
      }
      if (!c) continue;
      auto param = Param(piece);
      if (!param) continue;
      const auto& [name, v] = *param;
      if (name == "realm") c->realm = v;
      if (name == "nonce") c->nonce = v;
      if (name == "opaque") c->opaque = v;
      if (name == "algorithm") c->algorithm = v;
      if (name == "stale") c->stale = EqualFold(v, "true");
      if (name == "qop") {
        // Auth is chosen wherever it stands in the list, so both "auth,auth-int" and
        // "auth-int,auth" give auth.
        for (std::string_view q : Pieces(v)) {
          if (EqualFold(q, "auth")) c->qop = "auth";
        }
        // Offered, but only forms this client does not answer.
        if (c->qop.empty()) c->qop = "-";
      }
    }
    // A rejected challenge sends the search on to the next field. A second Digest challenge in the
    // same field is never tried, because of the break above.
    if (!c || c->nonce.empty() || c->qop == "-") continue;
    std::string alg = AsciiUpper(c->algorithm);
    // An empty algorithm is accepted; AnswerFor then hashes with MD5.
    if (!alg.empty() && alg != "MD5" && alg != "MD5-SESS" && alg != "SHA-256" &&
        alg != "SHA-256-SESS") {
      continue;
    }
    return c;
  }
  return std::nullopt;
}

void Learn(const std::string& origin, const Challenge& challenge) {
  auto& s = store();
  std::lock_guard<std::mutex> lock(s.mu);
  // Replaces any earlier challenge and resets the count, so the first answer to a new nonce
  // carries nc 1.
  s.origins[origin] = Remembered{challenge, 0};
}

void Forget(const std::string& origin) {
  auto& s = store();
  std::lock_guard<std::mutex> lock(s.mu);
  s.origins.erase(origin);
}

std::optional<std::string> Answer(const std::string& origin, const std::string& user,
                                  const std::string& pass, std::string_view uri) {
  Challenge c;
  unsigned nc = 0;
  {
    auto& s = store();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.origins.find(origin);
    if (it == s.origins.end()) return std::nullopt;
    // The challenge is copied and the count raised under the lock, so two threads never get the
    // same count. The hashing then runs after the lock is released.
    c = it->second.challenge;
    nc = ++it->second.nc;
  }
  // A fresh client nonce is drawn for every answer.
  return AnswerFor(c, user, pass, uri, nc, ClientNonce());
}

std::string AnswerFor(const Challenge& c, const std::string& user, const std::string& pass,
                      std::string_view uri, unsigned nc, const std::string& cnonce) {
  const std::string alg = c.algorithm.empty() ? "MD5" : c.algorithm;
  // The -sess forms hash HA1 a second time with the server nonce and the client nonce.
  const bool sess = AsciiUpper(alg).ends_with("-SESS");
  std::string ha1 = Hash(alg, user + ":" + c.realm + ":" + pass);
  if (sess) ha1 = Hash(alg, ha1 + ":" + c.nonce + ":" + cnonce);
  std::string ha2 = Hash(alg, "GET:" + std::string(uri));
  // Eight lower-case hex digits: nc 1 gives 00000001 and nc 255 gives 000000ff.
  std::string count = Sprintf("%08x", nc);
  // Without qop the response covers only HA1, the nonce and HA2. With qop auth it also covers the
  // count and the client nonce, which are then sent alongside it.
  std::string response =
      c.qop.empty() ? Hash(alg, ha1 + ":" + c.nonce + ":" + ha2)
                    : Hash(alg, ha1 + ":" + c.nonce + ":" + count + ":" + cnonce + ":auth:" + ha2);
  std::string out = "Digest username=" + Quoted(user) + ", realm=" + Quoted(c.realm) +
                    ", nonce=" + Quoted(c.nonce) + ", uri=" + Quoted(uri) +
                    ", response=" + Quoted(response);
  // The algorithm is sent back unquoted, spelled as the server sent it, and only when the server
  // named one.
  if (!c.algorithm.empty()) out += ", algorithm=" + c.algorithm;
  if (!c.opaque.empty()) out += ", opaque=" + Quoted(c.opaque);
  if (!c.qop.empty()) out += ", qop=auth, nc=" + count + ", cnonce=" + Quoted(cnonce);
  return out;
}

}  // namespace opds::http::digest
