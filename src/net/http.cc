#include "net/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>

#include "base/format.h"
#include "base/http_status.h"
#include "base/strings.h"
#include "net/digest.h"

namespace opds::http {
namespace {

// libcurl's global state is set up once per process, whoever comes first.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using Fields = std::vector<std::pair<std::string, std::string>>;

std::string FindField(const Fields& fields, std::string_view name) {
  for (const auto& [k, v] : fields) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

std::string_view TrimBlanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

std::string UrlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* s = nullptr;
  if (curl_url_get(u, part, &s, flags) != CURLUE_OK || s == nullptr) return "";
  std::string out(s);
  curl_free(s);
  return out;
}

// Parses an absolute URL with an authority, as curl will use it.
Result<UrlPtr> ParseURL(const std::string& url) {
  GlobalInit();
  // The scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  size_t colon = url.find(':');
  bool has_scheme =
      colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(url[0]));
  for (size_t i = 0; has_scheme && i < colon; ++i) {
    char c = url[i];
    has_scheme = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  }
  if (!has_scheme) return Unexpected(Error(Sprintf("not an absolute URL: %q", url)));
  std::string scheme = AsciiLower(std::string_view(url).substr(0, colon));
  if (scheme != "http" && scheme != "https") {
    return Unexpected(Error(Sprintf("unsupported protocol scheme %q", scheme)));
  }
  // curl would read "http:/x" and "http:///x" as having host x.
  std::string_view rest = std::string_view(url).substr(colon + 1);
  if (rest.substr(0, 2) != "//" || rest.size() == 2 || rest[2] == '/' || rest[2] == '?' ||
      rest[2] == '#') {
    return Unexpected(Error(Sprintf("no host in URL %q", url)));
  }
  UrlPtr u(curl_url());
  if (!u) return Unexpected(Error("out of memory"));
  CURLUcode rc =
      curl_url_set(u.get(), CURLUPART_URL, PercentEncode(url, kVisibleAsciiBytes).c_str(), 0);
  if (rc != CURLUE_OK) {
    std::string why = curl_url_strerror(rc);
    if (!why.empty()) why[0] = AsciiLower(why[0]);
    return Unexpected(Error(Sprintf("invalid URL %q: %s", url, why)));
  }
  if (UrlPart(u.get(), CURLUPART_HOST).empty()) {
    return Unexpected(Error(Sprintf("no host in URL %q", url)));
  }
  return u;
}

// A curl code as text: curl's name for it and the detail it left in the
// error buffer.
std::string CurlText(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  if (detail != nullptr && detail[0] != '\0') {
    std::string_view d = TrimBlanks(detail);
    text += " (";
    text += d;
    text += ")";
  }
  return text;
}

// The origins whose login goes as HTTP Digest, process-wide: the catalog
// client and the download client learn it from each other.
struct DigestOrigins {
  std::mutex mu;
  std::set<std::string> origins;  // guarded by mu
};

DigestOrigins& digestOrigins() {
  static DigestOrigins d;
  return d;
}

bool UsesDigest(const std::string& origin) {
  auto& d = digestOrigins();
  std::lock_guard<std::mutex> lock(d.mu);
  return d.origins.count(origin) > 0;
}

void RememberDigest(const std::string& origin) {
  auto& d = digestOrigins();
  std::lock_guard<std::mutex> lock(d.mu);
  d.origins.insert(origin);
}

// The authentication schemes that the WWW-Authenticate fields name, in
// order, without repeats ("Basic", "Digest"). A challenge is a scheme
// followed by parameters, and challenges are separated by commas outside
// quoted strings.
std::vector<std::string> OfferedSchemes(const Fields& fields) {
  std::vector<std::string> schemes;
  for (const auto& [name, value] : fields) {
    if (!EqualFold(name, "WWW-Authenticate")) continue;
    bool quoted = false;
    size_t start = 0;
    for (size_t i = 0; i <= value.size(); ++i) {
      if (i < value.size() && value[i] == '"' && (i == 0 || value[i - 1] != '\\')) quoted = !quoted;
      if (i < value.size() && (quoted || value[i] != ',')) continue;
      std::string_view piece = TrimBlanks(std::string_view(value).substr(start, i - start));
      start = i + 1;
      std::string_view word = piece.substr(0, piece.find_first_of(" \t"));
      if (word.empty() || word.find('=') != std::string_view::npos) continue;
      bool seen = false;
      for (const auto& s : schemes) seen = seen || EqualFold(s, word);
      if (!seen) schemes.emplace_back(word);
    }
  }
  return schemes;
}

bool Offers(const std::vector<std::string>& schemes, std::string_view scheme) {
  for (const auto& s : schemes) {
    if (EqualFold(s, scheme)) return true;
  }
  return false;
}

}  // namespace

std::string Response::Header(std::string_view name) const { return FindField(headers, name); }

Status CheckURL(const std::string& url) {
  auto u = ParseURL(url);
  if (!u) return Unexpected(u.error());
  return Ok();
}

namespace {

std::string originOf(CURLU* u) {
  std::string scheme = UrlPart(u, CURLUPART_SCHEME);
  std::string host = UrlPart(u, CURLUPART_HOST);
  std::string port = UrlPart(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  return AsciiLower(scheme + "://" + host + ":" + port);
}

}  // namespace

std::string Origin(const std::string& url) {
  auto u = ParseURL(url);
  if (!u) return "";
  return originOf(u->get());
}

// ---- Client

namespace {

// One multi handle driving one easy handle. The connection cache lives in
// the multi handle, so reusing the pair reuses its kept-alive connections.
struct Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Handle() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  ~Handle() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

// Lets a context's OnDone callback, which may run on any thread at any
// time, wake the transfer's poll without outliving the handle.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;  // guarded by mu; null once the transfer is over
  void Wake() {
    std::lock_guard<std::mutex> lock(mu);
    if (multi) curl_multi_wakeup(multi);
  }
  void Detach() {
    std::lock_guard<std::mutex> lock(mu);
    multi = nullptr;
  }
};

// The state the curl callbacks of one request share.
struct Transfer {
  Transfer(const ContextPtr& c, const Request& r, const ResponseFn& resp, const DataFn& data,
           CURL* e)
      : ctx(&c), request(&r), on_response(&resp), on_data(&data), easy(e) {}

  const ContextPtr* ctx;
  const Request* request;
  const ResponseFn* on_response;
  const DataFn* on_data;
  CURL* easy;

  // The response whose head is being read.
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;

  bool responded = false;
  bool stopped = false;     // on_data asked to stop
  bool redirected = false;  // this head is a redirect the client follows
  std::optional<Error> callback_error;

  // This hop carries the login, as Digest (else Basic).
  bool login = false;
  bool digest = false;
  // A Basic login was refused by a server that offers Digest: the request
  // is to be sent again with Digest, and nothing was delivered.
  bool retry_digest = false;
  // A 401 head whose delivery waits: with Digest, curl answers the
  // server's first challenge itself and the head that matters follows.
  bool held = false;
  // The login's origin, where a Digest challenge is remembered.
  std::string login_origin;
  // This hop carries our own answer to a remembered Digest challenge; a 401
  // with a new challenge may be answered once more.
  bool own_answer = false;
  bool may_answer_again = false;

  // The politeness gate, the origin of this hop and the waits this request
  // has spent; a refusal to be waited out ends the transfer undelivered.
  Gate* gate = nullptr;
  std::string hop_origin;
  int waits = 0;
  std::optional<Verdict> refusal;
  std::string wait_note;  // added to the status text of a 429 or 503

  Status Deliver();
  std::string EffectiveURL() const;
  bool OnHeaderLine(std::string_view line);
  bool OnBody(std::string_view chunk);
};

std::string Transfer::EffectiveURL() const {
  char* url = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || !url) return "";
  if (std::strchr(url, '@') == nullptr) return url;  // no login to take out
  // curl writes the login into the URL of a redirect it follows on the same
  // host; the caller's URL had none, so the final one has none either.
  UrlPtr u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url, 0) != CURLUE_OK) return url;
  UrlPtr first(curl_url());
  if (first &&
      curl_url_set(first.get(), CURLUPART_URL,
                   PercentEncode(request->url, kVisibleAsciiBytes).c_str(), 0) == CURLUE_OK &&
      UrlPart(first.get(), CURLUPART_USER).empty() && !UrlPart(u.get(), CURLUPART_USER).empty()) {
    curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
    return UrlPart(u.get(), CURLUPART_URL);
  }
  return url;
}

Status Transfer::Deliver() {
  responded = true;
  Response resp;
  resp.status = status;
  std::string phrase = reason.empty() ? std::string(StatusText(status)) : reason;
  resp.status_text = std::to_string(status);
  if (!phrase.empty()) resp.status_text += " " + phrase;
  resp.status_text += wait_note;
  resp.url = EffectiveURL();
  resp.headers = std::move(headers);
  headers.clear();
  held = false;
  if (login && (status == 401 || status == 400)) {
    // Say what the server would take, as "401 Unauthorized" alone does not
    // tell a wrong password from a method the server refuses.
    std::vector<std::string> schemes = OfferedSchemes(resp.headers);
    if (status == 401 || !schemes.empty()) {
      std::string list;
      for (const auto& scheme : schemes) list += (list.empty() ? "" : ", ") + scheme;
      resp.status_text += Sprintf(" (login refused; the server offers %s)",
                                  list.empty() ? std::string("no method") : list);
    }
  }
  std::string length = resp.Header("Content-Length");
  std::string coding = AsciiLower(TrimBlanks(resp.Header("Content-Encoding")));
  bool decoded = request->accept_compressed && !coding.empty() && coding != "identity";
  if (!length.empty() && resp.Header("Transfer-Encoding").empty() && !decoded &&
      length.size() <= 18 &&
      std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    resp.content_length = std::strtoll(length.c_str(), nullptr, 10);
  }
  if (*on_response) return (*on_response)(resp);
  return Ok();
}

// Called for every header line of every response of the redirect chain
// (and for trailers, which are ignored).
bool Transfer::OnHeaderLine(std::string_view line) {
  if (responded) return true;
  if (line.substr(0, 5) == "HTTP/") {
    // "HTTP/1.1 404 Not Found": a new response starts.
    headers.clear();
    reason.clear();
    status = 0;
    held = false;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      status = std::atoi(std::string(rest.substr(0, 3)).c_str());
      if (rest.size() > 3) reason = std::string(TrimBlanks(rest.substr(3)));
    }
    return true;
  }
  if (TrimBlanks(line).empty()) {
    if (gate != nullptr) gate->Answered(hop_origin);
    // The end of a head. Interim (1xx) heads and redirects that Get will
    // follow are not the final response.
    if (status < 200) return true;
    if (status >= 300 && status < 400 && !TrimBlanks(FindField(headers, "Location")).empty()) {
      redirected = true;
      return true;
    }
    bool learned = false;
    if (login && status == 401 && !login_origin.empty()) {
      // Kept for the next requests, which then answer it from the start.
      if (auto challenge = digest::Parse(headers)) {
        digest::Learn(login_origin, *challenge);
        learned = true;
      }
    }
    if (login && (status == 401 || status == 400)) {
      // A 401 that offers Digest, or a 400 (calibre's answer to Basic when
      // it wants Digest names no method at all): try Digest once.
      if (!digest && (status == 400 || Offers(OfferedSchemes(headers), "Digest"))) {
        retry_digest = true;
        return false;
      }
      if (own_answer && status == 401) {
        // A nonce gone stale: answer the new challenge once. Else the
        // remembered one is of no use.
        if (learned && may_answer_again) {
          retry_digest = true;
          return false;
        }
        digest::Forget(login_origin);
      }
      if (digest && !own_answer && status == 401) {
        // Delivered with the first body byte or at the end, unless curl
        // answers this challenge and another head follows.
        held = true;
        return true;
      }
    }
    if (gate != nullptr && (status == 429 || status == 503)) {
      Verdict v =
          gate->Judge(hop_origin, Refusal{status, FindField(headers, "Retry-After"), waits});
      if (v.ask_again) {
        refusal = v;
        return false;
      }
      if (v.stated) wait_note = Sprintf(" (the server asks to wait %d s)", v.seconds);
    }
    if (Status s = Deliver(); !s) {
      callback_error = s.error();
      return false;
    }
    return true;
  }
  if ((line[0] == ' ' || line[0] == '\t') && !headers.empty()) {
    // An obsolete folded continuation of the previous field.
    headers.back().second.append(" ").append(TrimBlanks(line));
    return true;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return true;
  headers.emplace_back(std::string(TrimBlanks(line.substr(0, colon))),
                       std::string(TrimBlanks(line.substr(colon + 1))));
  return true;
}

bool Transfer::OnBody(std::string_view chunk) {
  if ((*ctx)->Done()) return false;
  if (redirected) return true;  // a redirect's own body is nobody's
  if (!responded) {
    if (Status s = Deliver(); !s) {
      callback_error = s.error();
      return false;
    }
  }
  if (!*on_data) return true;
  Result<bool> more = (*on_data)(chunk);
  if (!more) {
    callback_error = more.error();
    return false;
  }
  if (!*more) {
    stopped = true;
    return false;
  }
  return true;
}

size_t HeaderCallback(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  return t->OnHeaderLine(std::string_view(data, len)) ? len : 0;
}

size_t WriteCallback(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  return t->OnBody(std::string_view(data, len)) ? len : 0;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// Request headers in curl's form; an error for a name or value that would
// break the request's framing.
Result<SlistPtr> HeaderList(const Request& request) {
  SlistPtr list;
  auto headers = request.headers;
  // Only the headers asked for: curl's own "Accept: */*" goes ("Name:" is
  // curl's way to remove one of its headers).
  bool accept = false;
  for (const auto& field : headers) accept |= EqualFold(field.first, "Accept");
  if (!accept) {
    curl_slist* next = curl_slist_append(nullptr, "Accept:");
    if (next == nullptr) return Unexpected(Error("out of memory"));
    list.reset(next);
  }
  for (const auto& [name, value] : headers) {
    bool bad_name = name.empty() || name.find_first_of(":\r\n \t") != std::string::npos;
    if (bad_name || value.find_first_of("\r\n") != std::string::npos) {
      return Unexpected(Error(Sprintf("invalid header field %q", name)));
    }
    // "Name;" is curl's way to send a field with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return Unexpected(Error("out of memory"));
    (void)list.release();
    list.reset(next);
  }
  return list;
}

}  // namespace

struct Client::Pool {
  // Idle handles kept for reuse; a few suffice for the program's threads.
  static constexpr size_t kMaxIdle = 8;
  std::mutex mu;
  std::vector<std::unique_ptr<Handle>> idle;  // guarded by mu

  std::unique_ptr<Handle> Take() {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!idle.empty()) {
        auto h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    auto h = std::make_unique<Handle>();
    if (!h->multi || !h->easy) return nullptr;
    return h;
  }

  void Put(std::unique_ptr<Handle> h) {
    curl_easy_reset(h->easy);
    std::lock_guard<std::mutex> lock(mu);
    if (idle.size() < kMaxIdle) idle.push_back(std::move(h));
  }
};

Client::Client(Options options) : options_(std::move(options)), pool_(std::make_unique<Pool>()) {
  GlobalInit();
}

Client::~Client() = default;

namespace {

void Configure(CURL* easy, const Options& options, const Request& request, CURLU* url,
               curl_slist* headers, curl_slist* connect_to, bool login, Transfer* t, char* errbuf) {
  curl_easy_setopt(easy, CURLOPT_CURLU, url);
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Get follows redirects itself, deciding on each hop whether the login
  // goes along (curl would drop it on an upgrade to https).
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 65536L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  std::chrono::milliseconds timeout =
      request.timeout.count() > 0 ? request.timeout : options.timeout;
  if (timeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  }
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // Certificates matter to an https hop alone; a plain one never loads them.
  const std::string* pem = &options.ca_pem;
  if (pem->empty() && options.ca_lazy && EqualFold(UrlPart(url, CURLUPART_SCHEME), "https")) {
    pem = &options.ca_lazy->pem();
  }
  if (!pem->empty()) {
    // Only these certificates: the file and folder built into libcurl are
    // left out (the caller's blob already holds what it wants of them).
    curl_blob blob{const_cast<char*>(pem->data()), pem->size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  } else if (!options.ca_file.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, options.ca_file.c_str());
  }
  if (headers) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  if (connect_to) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to);
  if (login && !t->own_answer) {
    curl_easy_setopt(easy, CURLOPT_HTTPAUTH,
                     static_cast<long>(t->digest ? CURLAUTH_DIGEST : CURLAUTH_BASIC));
    curl_easy_setopt(easy, CURLOPT_USERNAME, request.login.user().c_str());
    curl_easy_setopt(easy, CURLOPT_PASSWORD, request.login.pass().c_str());
  }
  if (request.accept_compressed) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, HeaderCallback);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, WriteCallback);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, t);
}

// Redirects one request follows at most.
constexpr int kMaxRedirects = 10;

// libcurl refuses an oversized response head with "Out of memory" (before
// 8.6, and then with no detail) or with its own code for it (8.6 and later).
bool HeadersTooLarge(CURLcode code, bool responded) {
  if (static_cast<int>(code) == 100) return true;  // CURLE_TOO_LARGE
  return code == CURLE_OUT_OF_MEMORY && !responded;
}

// Drives the transfer until it ends or ctx is done. Returns the transfer's
// result code, or nullopt when ctx ended it.
Result<std::optional<CURLcode>> Run(const ContextPtr& ctx, Handle& h) {
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(h.multi, &running);
    if (mc != CURLM_OK) return Unexpected(Error(curl_multi_strerror(mc)));
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(h.multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) return std::optional<CURLcode>(msg->data.result);
    }
    if (ctx->Done()) return std::optional<CURLcode>();
    // Waits for the socket, curl's own timers or a wakeup from ctx.
    mc = curl_multi_poll(h.multi, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) return Unexpected(Error(curl_multi_strerror(mc)));
  }
}

// What one hop of a request came to, beside its status.
struct Hop {
  bool retry_digest = false;       // Basic was refused for Digest; nothing delivered
  int status = 0;                  // the final head's status
  std::string redirect;            // the next address, for a redirect to follow
  std::optional<Verdict> refusal;  // a refusal to wait out; nothing delivered
};

// How one try of a hop goes out, beside the request itself.
struct HopPlan {
  bool login = false;
  bool digest = false;
  // Our answer to the origin's remembered Digest challenge, when there is
  // one; curl then sends no login of its own.
  std::optional<std::string> answer;
  bool may_answer_again = false;
  std::string login_origin;
  Gate* gate = nullptr;
  std::string hop_origin;
  int waits = 0;
};

// The request target as curl sends it: the path and the query.
std::string RequestTarget(CURLU* url) {
  std::string target = UrlPart(url, CURLUPART_PATH);
  if (target.empty()) target = "/";
  std::string query = UrlPart(url, CURLUPART_QUERY);
  if (!query.empty()) target += "?" + query;
  return target;
}

// One try of one hop of a request, with the login (when `login`) as Digest
// or Basic and `timeout` for the hop.
Status Attempt(const Options& options, const ContextPtr& ctx, const Request& request, CURLU* url,
               curl_slist* headers, curl_slist* connect_to, const HopPlan& plan,
               std::chrono::milliseconds timeout, const ResponseFn& on_response,
               const DataFn& on_data, bool* responded, Handle& handle, Hop* hop) {
  Handle* h = &handle;
  Transfer t(ctx, request, on_response, on_data, h->easy);
  t.login = plan.login;
  t.digest = plan.digest;
  t.login_origin = plan.login_origin;
  t.own_answer = plan.answer.has_value();
  t.may_answer_again = plan.may_answer_again;
  t.gate = plan.gate;
  t.hop_origin = plan.hop_origin;
  t.waits = plan.waits;
  // The request's own fields and, for a remembered challenge, our answer.
  SlistPtr with_answer;
  if (plan.answer) {
    for (curl_slist* l = headers; l != nullptr; l = l->next) {
      curl_slist* next = curl_slist_append(with_answer.get(), l->data);
      if (next == nullptr) return Unexpected(Error("out of memory"));
      (void)with_answer.release();
      with_answer.reset(next);
    }
    std::string field = "Authorization: " + *plan.answer;
    curl_slist* next = curl_slist_append(with_answer.get(), field.c_str());
    if (next == nullptr) return Unexpected(Error("out of memory"));
    (void)with_answer.release();
    with_answer.reset(next);
    headers = with_answer.get();
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  Configure(h->easy, options, request, url, headers, connect_to, plan.login, &t, errbuf);
  if (timeout.count() > 0) {
    curl_easy_setopt(h->easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  }

  auto waker = std::make_shared<Waker>();
  waker->multi = h->multi;
  Result<std::optional<CURLcode>> ran = Unexpected(Error("curl: cannot start the transfer"));
  {
    DoneCallback wake(ctx, [waker] { waker->Wake(); });
    CURLMcode added = curl_multi_add_handle(h->multi, h->easy);
    if (added == CURLM_OK) {
      ran = Run(ctx, *h);
      curl_multi_remove_handle(h->multi, h->easy);
    } else {
      ran = Unexpected(Error(curl_multi_strerror(added)));
    }
  }
  waker->Detach();

  if (t.retry_digest) {
    hop->retry_digest = true;
    return Ok();
  }
  if (t.refusal) {
    hop->refusal = t.refusal;
    return Ok();
  }
  hop->status = t.status;
  if (responded) *responded = t.responded;
  if (t.callback_error) return Unexpected(*t.callback_error);
  if (t.stopped) return Ok();
  if (!ran) return Unexpected(ran.error());
  std::optional<CURLcode> code = *ran;
  if (code && *code == CURLE_OK) {
    char* next = nullptr;
    if (t.redirected && curl_easy_getinfo(h->easy, CURLINFO_REDIRECT_URL, &next) == CURLE_OK &&
        next != nullptr && next[0] != '\0') {
      hop->redirect = next;
      return Ok();
    }
    if (!t.responded) {
      // A redirect whose target curl cannot make out is the answer.
      if (Status s = t.Deliver(); !s) return s;
      if (responded) *responded = true;
    }
    return Ok();
  }
  if (auto err = ctx->Err()) return Unexpected(*err);
  if (!code) return Unexpected(CanceledError());
  std::string text = CurlText(*code, errbuf);
  if (*code == CURLE_OPERATION_TIMEDOUT) {
    // The request's own limit, not the caller's context: IsTimeout, never
    // IsCanceled, so that a slow server's failure is not taken for a stop.
    return Unexpected(Error(text, ErrorKind::kTimeout));
  }
  if (HeadersTooLarge(*code, t.responded)) {
    return Unexpected(Error("the server's response headers were too large"));
  }
  return Unexpected(Error(text));
}

}  // namespace

Status Client::Get(const ContextPtr& ctx, const Request& request, const ResponseFn& on_response,
                   const DataFn& on_data, bool* responded) {
  for (int waits = 0;; ++waits) {
    std::optional<Verdict> refusal;
    Status s = getOnce(ctx, request, on_response, on_data, responded, waits, &refusal);
    if (!refusal) return s;
    // The gate said so on its line; the request goes out again, whole,
    // after the pause.
    if (Status w = options_.gate->Wait(ctx, *refusal); !w) return w;
  }
}

Status Client::getOnce(const ContextPtr& ctx, const Request& request, const ResponseFn& on_response,
                       const DataFn& on_data, bool* responded, int waits,
                       std::optional<Verdict>* refusal) {
  if (responded) *responded = false;
  auto first = ParseURL(request.url);
  if (!first) return Unexpected(first.error());
  // Declared before the handle's giveback: the handle points at it until
  // it is reset.
  UrlPtr url = std::move(*first);
  auto headers = HeaderList(request);
  if (!headers) return Unexpected(headers.error());
  SlistPtr connect_to;
  for (const auto& entry : options_.connect_to) {
    curl_slist* next = curl_slist_append(connect_to.get(), entry.c_str());
    if (next == nullptr) return Unexpected(Error("out of memory"));
    (void)connect_to.release();
    connect_to.reset(next);
  }
  if (Status s = ctx->Check(); !s) return s;
  std::unique_ptr<Handle> h = pool_->Take();
  if (!h) return Unexpected(Error("curl: out of memory"));
  // The handle goes back to the pool on every way out, after the last use
  // of the transfer's state.
  struct Giveback {
    Pool* pool;
    std::unique_ptr<Handle>* h;
    ~Giveback() { pool->Put(std::move(*h)); }
  } giveback{pool_.get(), &h};

  // One time-out for the whole chain of redirects (and Digest retries),
  // counting the transfers, not the gate's waits before them.
  const std::chrono::milliseconds limit =
      request.timeout.count() > 0 ? request.timeout : options_.timeout;
  std::chrono::milliseconds spent{0};
  Gate* gate = options_.gate.get();
  TimeSource& clock = options_.clk ? *options_.clk : *SystemClock();
  std::string hop_url = request.url;
  // The login goes to the first address only where it reaches, and from
  // there it belongs to that address: a hop elsewhere goes without it, an
  // upgrade to https keeps it.
  const Login sent = request.login.For(request.url);
  for (int hops = 0;; ++hops) {
    // It goes as Basic first; an origin that asked for Digest once gets
    // Digest from then on, from every client of the process.
    const bool login = sent.Reaches(hop_url);
    const std::string hop_origin = originOf(url.get());
    const std::string origin = login ? hop_origin : std::string();
    bool digest = !origin.empty() && UsesDigest(origin);
    bool answered_again = false;
    Hop hop;
    for (;;) {
      if (gate != nullptr) {
        if (Status s = gate->Enter(ctx, hop_origin); !s) return s;
      }
      std::chrono::milliseconds left{0};
      if (limit.count() > 0) left = std::max(limit - spent, std::chrono::milliseconds(1));
      HopPlan plan;
      plan.login = login;
      plan.digest = digest;
      plan.login_origin = origin;
      if (digest && login) {
        plan.answer = digest::Answer(origin, sent.user(), sent.pass(), RequestTarget(url.get()));
      }
      plan.may_answer_again = !answered_again;
      plan.gate = gate;
      plan.hop_origin = hop_origin;
      plan.waits = waits;
      hop = Hop{};
      const auto began = clock.Now();
      Status s = Attempt(options_, ctx, request, url.get(), headers->get(), connect_to.get(), plan,
                         left, on_response, on_data, responded, *h, &hop);
      spent += std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - began);
      if (hop.refusal) {
        *refusal = hop.refusal;
        return Ok();
      }
      if (hop.retry_digest) {
        if (plan.answer) answered_again = true;
        digest = true;
        curl_easy_reset(h->easy);
        continue;
      }
      if (digest && hop.status != 0 && hop.status != 401 && hop.status != 400) {
        RememberDigest(origin);
      }
      if (!s || hop.redirect.empty()) return s;
      break;
    }
    if (hops == kMaxRedirects) {
      return Unexpected(
          Error(CurlText(CURLE_TOO_MANY_REDIRECTS,
                         Sprintf("Maximum (%d) redirects followed", kMaxRedirects).c_str())));
    }
    hop_url = hop.redirect;
    auto parsed = ParseURL(hop_url);
    if (!parsed) return Unexpected(parsed.error());
    curl_easy_reset(h->easy);  // lets go of the previous hop's URL
    url = std::move(*parsed);
    if (Status s = ctx->Check(); !s) return s;
  }
}

}  // namespace opds::http
