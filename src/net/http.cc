#include "net/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/format.h"

namespace opds::http {
namespace {

// libcurl's global state is set up once per process, whoever comes first.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool SameFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && Lower(a) == Lower(b);
}

using Fields = std::vector<std::pair<std::string, std::string>>;

std::string FindField(const Fields& fields, std::string_view name) {
  for (const auto& [k, v] : fields) {
    if (SameFold(k, name)) return v;
  }
  return "";
}

std::string_view TrimBlanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The standard reason phrase of a status code, for servers that send none.
const char* StatusPhrase(int code) {
  static constexpr std::pair<int, const char*> kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [c, phrase] : kPhrases) {
    if (c == code) return phrase;
  }
  return "";
}

// Percent-encodes the bytes no URL may hold raw (blanks, controls, bytes
// above ASCII), as links in feeds sometimes carry them; the rest is kept.
std::string EscapeURL(const std::string& url) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  for (unsigned char c : url) {
    if (c <= 0x20 || c >= 0x7f) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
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
  std::string scheme = Lower(std::string_view(url).substr(0, colon));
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
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, EscapeURL(url).c_str(), 0);
  if (rc != CURLUE_OK) {
    std::string why = curl_url_strerror(rc);
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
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

}  // namespace

std::string Response::Header(std::string_view name) const { return FindField(headers, name); }

Status CheckURL(const std::string& url) {
  auto u = ParseURL(url);
  if (!u) return Unexpected(u.error());
  return Ok();
}

std::string Origin(const std::string& url) {
  auto u = ParseURL(url);
  if (!u) return "";
  std::string scheme = UrlPart(u->get(), CURLUPART_SCHEME);
  std::string host = UrlPart(u->get(), CURLUPART_HOST);
  std::string port = UrlPart(u->get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  return Lower(scheme + "://" + host + ":" + port);
}

bool LoginReaches(const std::string& home, const std::string& url) {
  std::string from = Origin(home);
  std::string to = Origin(url);
  if (from.empty() || to.empty()) return false;
  if (from == to) return true;
  static constexpr std::string_view kHttp = "http://", kHttps = "https://";
  if (!from.starts_with(kHttp) || !from.ends_with(":80")) return false;
  if (!to.starts_with(kHttps) || !to.ends_with(":443")) return false;
  std::string_view from_host(from);
  from_host = from_host.substr(kHttp.size(), from_host.size() - kHttp.size() - 3);
  std::string_view to_host(to);
  to_host = to_host.substr(kHttps.size(), to_host.size() - kHttps.size() - 4);
  return from_host == to_host;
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
  bool stopped = false;  // on_data asked to stop
  std::optional<Error> callback_error;

  Status Deliver();
  std::string EffectiveURL() const;
  bool OnHeaderLine(std::string_view line);
  bool OnBody(std::string_view chunk);
};

std::string Transfer::EffectiveURL() const {
  char* url = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || !url) return "";
  // curl writes the login into the URL of a redirect it follows on the same
  // host; the caller's URL had none, so the final one has none either.
  UrlPtr u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url, 0) != CURLUE_OK) return url;
  UrlPtr first(curl_url());
  if (first &&
      curl_url_set(first.get(), CURLUPART_URL, EscapeURL(request->url).c_str(), 0) == CURLUE_OK &&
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
  std::string phrase = reason.empty() ? StatusPhrase(status) : reason;
  resp.status_text = std::to_string(status);
  if (!phrase.empty()) resp.status_text += " " + phrase;
  resp.url = EffectiveURL();
  resp.headers = std::move(headers);
  headers.clear();
  std::string length = resp.Header("Content-Length");
  std::string coding = Lower(TrimBlanks(resp.Header("Content-Encoding")));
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
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      status = std::atoi(std::string(rest.substr(0, 3)).c_str());
      if (rest.size() > 3) reason = std::string(TrimBlanks(rest.substr(3)));
    }
    return true;
  }
  if (TrimBlanks(line).empty()) {
    // The end of a head. Interim (1xx) heads and redirects that curl will
    // follow are not the final response.
    if (status < 200) return true;
    if (status >= 300 && status < 400 && !TrimBlanks(FindField(headers, "Location")).empty())
      return true;
    if (Status s = Deliver(); !s) {
      callback_error = s.error();
      return false;
    }
    return true;
  }
  if ((line[0] == ' ' || line[0] == '\t') && !headers.empty()) {
    // An obsolete folded continuation of the previous field.
    headers.back().second += " " + std::string(TrimBlanks(line));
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
  for (const auto& [name, value] : request.headers) {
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
               curl_slist* headers, Transfer* t, char* errbuf) {
  curl_easy_setopt(easy, CURLOPT_CURLU, url);
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  // Credentials stay with the first origin; curl checks scheme, host and
  // port on every redirect.
  curl_easy_setopt(easy, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 32768L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  std::chrono::milliseconds timeout =
      request.timeout.count() > 0 ? request.timeout : options.timeout;
  if (timeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  }
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, options.ca_file.c_str());
  if (headers) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  if (request.basic_auth) {
    curl_easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(easy, CURLOPT_USERNAME, request.user.c_str());
    curl_easy_setopt(easy, CURLOPT_PASSWORD, request.pass.c_str());
  }
  if (request.accept_compressed) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, HeaderCallback);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, WriteCallback);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, t);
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

}  // namespace

Status Client::Get(const ContextPtr& ctx, const Request& request, const ResponseFn& on_response,
                   const DataFn& on_data, bool* responded) {
  if (responded) *responded = false;
  auto url = ParseURL(request.url);
  if (!url) return Unexpected(url.error());
  auto headers = HeaderList(request);
  if (!headers) return Unexpected(headers.error());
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

  Transfer t(ctx, request, on_response, on_data, h->easy);
  char errbuf[CURL_ERROR_SIZE] = {0};
  Configure(h->easy, options_, request, url->get(), headers->get(), &t, errbuf);

  auto waker = std::make_shared<Waker>();
  waker->multi = h->multi;
  uint64_t callback = ctx->OnDone([waker] { waker->Wake(); });

  Result<std::optional<CURLcode>> ran = Unexpected(Error("curl: cannot start the transfer"));
  CURLMcode added = curl_multi_add_handle(h->multi, h->easy);
  if (added == CURLM_OK) {
    ran = Run(ctx, *h);
    curl_multi_remove_handle(h->multi, h->easy);
  } else {
    ran = Unexpected(Error(curl_multi_strerror(added)));
  }
  ctx->RemoveCallback(callback);
  waker->Detach();

  if (responded) *responded = t.responded;
  if (t.callback_error) return Unexpected(*t.callback_error);
  if (t.stopped) return Ok();
  if (!ran) return Unexpected(ran.error());
  std::optional<CURLcode> code = *ran;
  if (code && *code == CURLE_OK) {
    if (!t.responded) {
      // A head curl did not follow after all (a 3xx it leaves alone).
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
  return Unexpected(Error(text));
}

}  // namespace opds::http
