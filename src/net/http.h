#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "net/gate.h"
#include "net/login.h"

namespace opds::http {

// The User-Agent every request of the program sends.
inline constexpr const char* kUserAgent =
    "Mozilla/5.0 (X11; Linux armv7l) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";

// PEM certificates read when first asked for and kept: a run that makes no
// https request never reads them. Clients may share one; safe from any
// thread.
class LazyPem {
 public:
  // `load` gives the certificates; empty text: none.
  explicit LazyPem(std::function<std::string()> load) : load_(std::move(load)) {}
  LazyPem(const LazyPem&) = delete;
  LazyPem& operator=(const LazyPem&) = delete;

  // The certificates, loaded at the first call of any thread; the others
  // wait for it.
  const std::string& pem() {
    std::call_once(once_, [this] {
      pem_ = load_();
      load_ = nullptr;
    });
    return pem_;
  }

 private:
  std::once_flag once_;
  std::function<std::string()> load_;
  std::string pem_;
};

struct Options {
  // Overall limit for one request: connection, headers and body together.
  std::chrono::milliseconds timeout{30000};
  // A CA bundle file to verify servers with; empty: the system's store.
  std::string ca_file;
  // PEM certificates to verify servers with, in place of ca_file and the
  // system's store; empty: not used.
  std::string ca_pem;
  // Read at the first https request, when ca_pem is empty, and then used as
  // ca_pem (an empty text: as though neither were set).
  std::shared_ptr<LazyPem> ca_lazy;
  // Where to connect instead, as libcurl's CURLOPT_CONNECT_TO entries
  // ("HOST:PORT:CONNECT-HOST:CONNECT-PORT"): lets tests reach loopback
  // servers under other names and the standard ports.
  std::vector<std::string> connect_to;
  // The politeness towards each server, shared by the process's clients:
  // every hop of a request passes Gate::Enter first, and a 429 or 503
  // answer goes to Gate::Judge (kWait: the request is sent again after the
  // pause, and the answer is delivered only when it is not). Null: none.
  std::shared_ptr<Gate> gate;
  // Times the overall limit across redirects and login retries (each hop
  // gets what is left); null: SystemClock().
  std::shared_ptr<TimeSource> clk;
};

struct Request {
  // Absolute http or https URL; blanks, control bytes and bytes above ASCII
  // are sent percent-encoded.
  std::string url;
  // Extra request headers, in order ("Accept", "Range", ...).
  std::vector<std::pair<std::string, std::string>> headers;
  // The catalog's login, sent only where it reaches (Login::For(url), then
  // each redirect by the same rule): as HTTP Basic; when the origin
  // (scheme, host, port) refuses it with 401 and a Digest challenge, or
  // with 400 (calibre's answer to Basic in Digest mode), the request is
  // sent again with Digest, and once Digest has worked every later request
  // of the process to that origin uses it. When the server still refuses
  // (401, or 400 with a challenge), the status text says which methods it
  // offers: "401 Unauthorized (login refused; the server offers Digest)".
  // A Digest challenge is remembered per origin for the process, so that
  // later requests answer it from the start.
  Login login;
  // Ask for gzip/deflate and decode the body transparently.
  bool accept_compressed = false;
  // > 0: this request's own overall limit in place of Options.timeout.
  std::chrono::milliseconds timeout{0};
};

// The final response of a request, after redirects.
struct Response {
  int status = 0;
  // Code and reason phrase, "404 Not Found" (the standard phrase when the
  // server sends none); a 429 or 503 with Retry-After adds the pause:
  // "429 Too Many Requests (the server asks to wait 30 s)".
  std::string status_text;
  // The URL of the last request of the redirect chain.
  std::string url;
  // Header fields in arrival order, names as the server sent them.
  std::vector<std::pair<std::string, std::string>> headers;
  // The announced body length, or -1 when unknown (also when the body is
  // decoded from a compression the server applied for accept_compressed: the
  // announced length then counts encoded bytes the callbacks never see).
  int64_t content_length = -1;

  // The first value of a header, names compared without regard to case;
  // empty when absent.
  std::string Header(std::string_view name) const;
};

// Called once with the final response before any body byte. An error stops
// the transfer and Get returns it unchanged.
using ResponseFn = std::function<Status(const Response&)>;
// Called with each chunk of the body. true: go on; false: stop quietly (Get
// then succeeds); an error stops the transfer and Get returns it unchanged.
using DataFn = std::function<Result<bool>(std::string_view)>;

// A URL's fitness for a request: absolute http or https with a host.
[[nodiscard]] Status CheckURL(const std::string& url);

// An HTTP client on libcurl. Safe to use from several threads at once;
// connections to a host are kept and reused between requests.
class Client {
 public:
  explicit Client(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends a GET bound to ctx and streams the body to the callbacks.
  // Redirects are followed. Returns no error once the body has been read to
  // its end (or on_data stopped it); else a callback's error unchanged, or
  // the transport's error (connection, time-out, cancellation, a broken
  // body), in which case *responded tells whether on_response had been
  // called. Cancellation of ctx (or its deadline) ends a request promptly
  // with an error that IsCanceled recognises; the request's own time-out
  // gives one that IsTimeout recognises and IsCanceled does not.
  [[nodiscard]] Status Get(const ContextPtr& ctx, const Request& request,
                           const ResponseFn& on_response, const DataFn& on_data,
                           bool* responded = nullptr);

  const Options& options() const { return options_; }

 private:
  struct Pool;
  // One sending of the request; a refusal to wait out comes back in
  // *refusal, with nothing delivered.
  Status getOnce(const ContextPtr& ctx, const Request& request, const ResponseFn& on_response,
                 const DataFn& on_data, bool* responded, int waits,
                 std::optional<Verdict>* refusal);

  Options options_;
  std::unique_ptr<Pool> pool_;
};

// Scheme, host and port of a URL, lower-cased, with the scheme's default
// port filled in ("https://example.org:443"); empty when it has none.
std::string Origin(const std::string& url);

}  // namespace opds::http
