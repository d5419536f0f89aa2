#pragma once

// A small real HTTP/1.1 server for tests. It listens on 127.0.0.1 on a port
// the system picks, answers each request through a handler function, keeps
// connections alive between requests and serves several connections at once
// (one thread per connection). Faults a transfer must survive (a cut body, a
// body without a length, a delay, a stall) are asked for per reply.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace opds::testing {

// One request as the server received it.
struct HttpRequest {
  std::string method;
  // The request target as sent: path and query ("/books/1?x=y").
  std::string target;
  // Header fields in arrival order, names as the client sent them.
  std::vector<std::pair<std::string, std::string>> headers;
  // The first value of a header, name compared without regard to case;
  // empty when absent.
  std::string Header(std::string_view name) const;
  // The path part of target (before any "?").
  std::string Path() const;
  // Numbers the server's accepted connections from 1 in order of arrival;
  // requests sent over one kept-alive connection share it.
  int connection_id = 0;
};

// What the handler wants sent back.
struct HttpReply {
  int status = 200;
  // The reason phrase; empty: the standard one for status ("Not Found");
  // kNoReason: none at all ("HTTP/1.1 404 \r\n").
  static constexpr const char* kNoReason = "-";
  std::string reason;
  // Extra header fields, in order. The server adds Content-Length (unless
  // no_length, or the handler set one itself), Content-Encoding for gzip,
  // and Connection: close when it will close the connection.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // >= 0: announce the whole body but send only this many bytes of it (after
  // compression when gzip), then close the connection (with stall: the rest
  // follows on ReleaseStalls, then the connection is closed).
  int64_t cut_after = -1;
  // No Content-Length: the body ends when the server closes the connection.
  bool no_length = false;
  // Wait this long before sending anything (the wait ends early when the
  // server stops).
  std::chrono::milliseconds delay{0};
  // Send the headers (and the first cut_after bytes when cut_after >= 0),
  // then hold the connection: when the server stops it is closed; when
  // ReleaseStalls is called the rest of the body follows and the connection
  // goes on as usual.
  bool stall = false;
  // Send the body gzip-compressed with "Content-Encoding: gzip".
  bool gzip = false;
  // > 0: send the body at about this many bytes a second, in slices of a
  // hundredth of that (a slow link, for benchmarks).
  int64_t bytes_per_second = 0;
};

using HttpHandler = std::function<HttpReply(const HttpRequest&)>;

// The server. It serves from construction until destruction; the destructor
// closes every connection and joins every thread. The handler is called on
// the connection threads, possibly several at once, so it must be safe for
// that. All members may be called from any thread.
class HttpServer {
 public:
  explicit HttpServer(HttpHandler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" followed by path.
  std::string URL(std::string_view path) const;
  // Every request received so far, in order of arrival.
  std::vector<HttpRequest> Requests() const;
  // Blocks until n requests have been received (their heads read; the
  // handler may not have run yet) or the server stops.
  void WaitRequests(size_t n) const;
  // Connections accepted so far.
  int Connections() const { return connections_.load(); }
  // Lets every reply that is stalled now go on (a stall that begins later
  // waits for the next call: use WaitStalled first to avoid that race).
  void ReleaseStalls();
  // Blocks until n stalls have begun since the server started (the headers
  // of the n-th stalled reply have been written).
  void WaitStalled(int n) const;

 private:
  void AcceptLoop();
  void Serve(int fd, int connection_id);
  // Writes all of data; false when the peer is gone or the server stops.
  bool WriteAll(int fd, std::string_view data);
  // The same, at about rate bytes a second when rate > 0.
  bool WritePaced(int fd, std::string_view data, int64_t rate);
  // Waits until the server stops or, when stall is set, until the next
  // ReleaseStalls; for a delay, until it has passed. true: go on.
  bool WaitStall();
  bool WaitDelay(std::chrono::milliseconds d);

  HttpHandler handler_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};  // written once on stop: wakes every poll
  int port_ = 0;
  std::atomic<int> connections_{0};

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;                  // guarded by mu_
  uint64_t release_generation_ = 0;        // guarded by mu_
  int stalls_begun_ = 0;                   // guarded by mu_
  std::vector<HttpRequest> requests_;      // guarded by mu_
  std::vector<std::thread> conn_threads_;  // touched by the accept thread, then the destructor
  std::thread accept_thread_;
};

// One file FileRoutes serves.
struct ServedFile {
  std::string content;
  std::string content_type;   // empty: no Content-Type header
  std::string etag;           // as sent, quotes included; empty: none
  std::string last_modified;  // an HTTP date; empty: none
};

// A handler that serves files by path (the target without its query) the
// way a plain static file server does: 200 with the whole file; honours
// "Range: bytes=N-", "bytes=N-M" and "bytes=-N" with 206 and a Content-Range;
// 416 (Content-Range: bytes */SIZE) when the start is at or past the end;
// "If-Range" with an ETag or a date: a mismatch gives 200 with the whole
// file; ETag and Last-Modified headers; 404 for unknown paths. A malformed
// Range or another unit is ignored (200). Safe to change while serving.
class FileRoutes {
 public:
  void Set(const std::string& path, ServedFile file);
  void Remove(const std::string& path);
  // Always answer 200 with the whole file, as servers without ranges do.
  void set_ignore_range(bool v);
  // Send neither ETag nor Last-Modified (and never match an If-Range).
  void set_omit_validators(bool v);

  HttpReply Serve(const HttpRequest& request) const;
  // A handler bound to this object, which must outlive the server.
  HttpHandler Handler() {
    return [this](const HttpRequest& r) { return Serve(r); };
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, ServedFile> files_;  // guarded by mu_
  bool ignore_range_ = false;                // guarded by mu_
  bool omit_validators_ = false;             // guarded by mu_
};

// A port on 127.0.0.1 that refuses every connection: bound for the
// object's life, so that no server can take it meanwhile, but never
// listening.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" + path.
  std::string URL(const std::string& path) const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

// gzip-compresses data (used for HttpReply::gzip; handy for expectations).
std::string Gzip(std::string_view data);

}  // namespace opds::testing
