#include "testsupport/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/http_status.h"
#include "base/strings.h"

namespace opds::testing {
namespace {

// Also drops a trailing '\r' at the end, so a line cut at "\n" leaves no CR behind.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Case-insensitive lookup that returns the first match; a missing header and an empty value both
// come back as "".
std::string FindHeader(const std::vector<std::pair<std::string, std::string>>& headers,
                       std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

bool HasHeader(const std::vector<std::pair<std::string, std::string>>& headers,
               std::string_view name) {
  for (const auto& h : headers) {
    if (EqualFold(h.first, name)) return true;
  }
  return false;
}

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "http test server: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

// Parses "METHOD TARGET VERSION\r\nName: value\r\n...". nullopt when broken.
std::optional<HttpRequest> ParseHead(std::string_view head, bool* http10) {
  HttpRequest req;
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  size_t sp1 = line.find(' ');
  // With a single space, rfind finds the same one, so the line is rejected. For "GET /a?b
  // HTTP/1.1", sp1=3 and sp2=8, which gives the target "/a?b".
  size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  *http10 = line.substr(sp2 + 1) == "HTTP/1.0";
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    std::string_view h = head.substr(0, eol);
    // The head passed in ends with "\r\n", so the last pass sees an empty line and skips it rather
    // than failing on the missing colon.
    if (h.empty()) continue;
    size_t colon = h.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    req.headers.emplace_back(std::string(h.substr(0, colon)),
                             std::string(Trim(h.substr(colon + 1))));
  }
  return req;
}

}  // namespace

std::string HttpRequest::Header(std::string_view name) const { return FindHeader(headers, name); }

// Drops the query, so "/a?b=1" routes as "/a".
std::string HttpRequest::Path() const { return target.substr(0, target.find('?')); }

std::string Gzip(std::string_view data) {
  z_stream zs{};
  // 15 + 16: a gzip wrapper rather than zlib's.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    std::abort();
  }
  // Sized to deflateBound plus slack, so the single Z_FINISH call below can write the whole
  // stream; anything short of Z_STREAM_END aborts.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Bound but never listening, so its URL names a local port on which nothing accepts connections.
RefusingPort::RefusingPort() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) Die("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("bind");
  socklen_t len = sizeof addr;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) Die("getsockname");
  port_ = ntohs(addr.sin_port);
}

RefusingPort::~RefusingPort() { close(fd_); }

std::string RefusingPort::URL(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

HttpServer::HttpServer(HttpHandler handler) : handler_(std::move(handler)) {
  // The pipe exists before any thread starts, so every poll can include wake_[0].
  if (pipe2(wake_, O_CLOEXEC) != 0) Die("pipe");
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) Die("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("bind");
  if (listen(listen_fd_, 64) != 0) Die("listen");
  socklen_t len = sizeof addr;
  if (getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    Die("getsockname");
  }
  // Port 0 let the kernel pick the port; getsockname reads back the choice before URL can use it.
  port_ = ntohs(addr.sin_port);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

// Sets the flag and wakes the cv_ waiters (pacing, stalls, delays, request waits), then writes a
// byte that is never read, so wake_[0] stays readable for every poll. The accept thread is joined
// first because it is the only one that appends to conn_threads_.
HttpServer::~HttpServer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  char c = 1;
  while (write(wake_[1], &c, 1) < 0 && errno == EINTR) {
  }
  accept_thread_.join();
  for (auto& t : conn_threads_) t.join();
  close(listen_fd_);
  close(wake_[0]);
  close(wake_[1]);
}

std::string HttpServer::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<HttpRequest> HttpServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void HttpServer::ReleaseStalls() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++release_generation_;
  }
  cv_.notify_all();
}

void HttpServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      Die("poll");
    }
    // A wake byte takes priority over a waiting connection, so no new thread starts once stopping
    // has begun.
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Replies go out in pieces; without this, delayed ACKs cost 40 ms each.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Ids start at 1 and count every accepted connection, which lets tests tell reused connections
    // apart.
    int id = ++connections_;
    conn_threads_.emplace_back([this, fd, id] { Serve(fd, id); });
  }
}

// Polls for room, then sends without blocking; it returns false on shutdown or on a send error.
// MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
bool HttpServer::WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) return false;
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool HttpServer::WritePaced(int fd, std::string_view data, int64_t rate) {
  if (rate <= 0) return WriteAll(fd, data);
  // About one slice every 10 ms, and at least one byte. At rate 1000 the slice is 10 bytes, and
  // after 30 bytes have been sent the next slice is due 30 ms after start.
  const size_t slice = static_cast<size_t>(std::max<int64_t>(rate / 100, 1));
  const auto start = std::chrono::steady_clock::now();
  for (size_t sent = 0; sent < data.size();) {
    // Each slice leaves when the rate allows it, so that pauses do not add up.
    auto due = start + std::chrono::microseconds(static_cast<int64_t>(sent) * 1000000 / rate);
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (cv_.wait_until(lock, due, [&] { return stopping_; })) return false;
    }
    size_t n = std::min(slice, data.size() - sent);
    if (!WriteAll(fd, data.substr(sent, n))) return false;
    sent += n;
  }
  return true;
}

void HttpServer::WaitRequests(size_t n) const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return stopping_ || requests_.size() >= n; });
}

void HttpServer::WaitStalled(int n) const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return stopping_ || stalls_begun_ >= n; });
}

// The generation is read before the stall is counted, so only a ReleaseStalls after this point
// frees it; an earlier release does not. The notify lets WaitStalled see the new count. It returns
// false when the server is stopping.
bool HttpServer::WaitStall() {
  std::unique_lock<std::mutex> lock(mu_);
  uint64_t gen = release_generation_;
  ++stalls_begun_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return stopping_ || release_generation_ != gen; });
  return !stopping_;
}

// Sleeps for d, but ends early and returns false once the server is stopping.
bool HttpServer::WaitDelay(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, d, [&] { return stopping_; });
  return !stopping_;
}

void HttpServer::Serve(int fd, int connection_id) {
  // Bytes after one head stay in buf for the next request on the same connection.
  std::string buf;
  char chunk[16384];
  bool open = true;
  while (open) {
    // Read one request head (and skip any body it announces).
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        open = false;
        break;
      }
      if (fds[1].revents != 0) {
        open = false;
        break;
      }
      ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        open = false;
        break;
      }
      buf.append(chunk, static_cast<size_t>(n));
    }
    if (!open) break;
    bool http10 = false;
    // The head keeps its last "\r\n" for ParseHead; the erase then removes the head together with
    // the blank line.
    auto parsed = ParseHead(std::string_view(buf).substr(0, end + 2), &http10);
    buf.erase(0, end + 4);
    if (!parsed) {
      WriteAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      break;
    }
    HttpRequest req = std::move(*parsed);
    req.connection_id = connection_id;
    if (std::string cl = req.Header("Content-Length"); !cl.empty()) {
      size_t skip = static_cast<size_t>(std::strtoull(cl.c_str(), nullptr, 10));
      // Request bodies are not used by the tests: drop what has arrived.
      buf.erase(0, std::min(skip, buf.size()));
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Recorded before the handler runs, so WaitRequests sees a request even while its handler
      // blocks.
      requests_.push_back(req);
    }
    cv_.notify_all();
    HttpReply reply = handler_(req);

    // HTTP/1.0 closes unless it asks for keep-alive. With no length or a cut body, only the close
    // marks where the body ends.
    bool client_close = EqualFold(req.Header("Connection"), "close") ||
                        (http10 && !EqualFold(req.Header("Connection"), "keep-alive"));
    bool close_after = client_close || reply.no_length || reply.cut_after >= 0;
    bool bodyless =
        req.method == "HEAD" || reply.status == 204 || reply.status == 304 || reply.status < 200;

    // Compressed first, so the Content-Length below counts the gzip bytes.
    std::string body = reply.gzip ? Gzip(reply.body) : std::move(reply.body);
    std::string reason =
        reply.reason.empty() ? std::string(StatusText(reply.status)) : reply.reason;
    // kNoReason leaves the status line with no reason text at all.
    if (reply.reason == HttpReply::kNoReason) reason.clear();
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason + "\r\n";
    for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
    if (reply.gzip && !HasHeader(reply.headers, "Content-Encoding")) {
      head += "Content-Encoding: gzip\r\n";
    }
    // HEAD still gets the full length, e.g. 5 for a 5-byte file, while its body is cleared below.
    if (!reply.no_length && !HasHeader(reply.headers, "Content-Length") && reply.status != 204 &&
        reply.status != 304 && reply.status >= 200) {
      head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    if (close_after) head += "Connection: close\r\n";
    head += "\r\n";

    if (reply.delay.count() > 0 && !WaitDelay(reply.delay)) break;
    if (!WriteAll(fd, head)) break;
    if (bodyless) body.clear();
    std::string_view rest = body;
    // For a 100-byte body with cut_after 40, only 40 bytes go out and then the connection closes.
    if (reply.cut_after >= 0) {
      rest = rest.substr(0, std::min(rest.size(), static_cast<size_t>(reply.cut_after)));
    }
    // With cut_after, the cut becomes a split point: 40 bytes, then the stall, then the other 60,
    // then the close. Without cut_after, nothing goes out before the stall.
    if (reply.stall) {
      std::string_view first = reply.cut_after >= 0 ? rest : std::string_view();
      if (!WriteAll(fd, first)) break;
      if (!WaitStall()) break;
      rest = std::string_view(body).substr(first.size());
    }
    if (!WritePaced(fd, rest, reply.bytes_per_second)) break;
    if (close_after) break;
  }
  close(fd);
}

// ---- FileRoutes

void FileRoutes::Set(const std::string& path, ServedFile file) {
  // Replaces any file already at the path; Serve reads the routes under the same lock from
  // connection threads.
  std::lock_guard<std::mutex> lock(mu_);
  files_[path] = std::move(file);
}

void FileRoutes::Remove(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  files_.erase(path);
}

void FileRoutes::set_ignore_range(bool v) {
  std::lock_guard<std::mutex> lock(mu_);
  ignore_range_ = v;
}

void FileRoutes::set_omit_validators(bool v) {
  std::lock_guard<std::mutex> lock(mu_);
  omit_validators_ = v;
}

namespace {

// Parses a decimal number made of digits only; nullopt otherwise.
std::optional<int64_t> ParseDigits(std::string_view s) {
  // At most 18 digits, so the value stays below 10^18 and fits in int64_t.
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// A single byte range of "bytes=A-B", "bytes=A-" or "bytes=-N" against a
// resource of size bytes: {first, last} with last clamped, first possibly
// past the end (416). nullopt when the header is not one such range.
std::optional<std::pair<int64_t, int64_t>> ParseRange(std::string_view v, int64_t size) {
  v = Trim(v);
  if (v.substr(0, 6) != "bytes=") return std::nullopt;
  v.remove_prefix(6);
  size_t dash = v.find('-');
  if (dash == std::string_view::npos || v.find(',') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view a = Trim(v.substr(0, dash)), b = Trim(v.substr(dash + 1));
  // Suffix form: for size 10, "-3" gives {7,9} and "-20" gives {0,9}, while "-0" is rejected. For
  // size 0, "-3" gives {0,-1}, which Serve answers with 416.
  if (a.empty()) {
    auto n = ParseDigits(b);
    if (!n || *n == 0) return std::nullopt;
    return std::make_pair(std::max<int64_t>(0, size - *n), size - 1);
  }
  auto first = ParseDigits(a);
  if (!first) return std::nullopt;
  int64_t last = size - 1;
  if (!b.empty()) {
    auto l = ParseDigits(b);
    // The last byte is clamped to the end: for size 10, "5-100" gives {5,9}, while "5-3" is
    // rejected.
    if (!l || *l < *first) return std::nullopt;
    last = std::min(*l, size - 1);
  }
  return std::make_pair(*first, last);
}

}  // namespace

HttpReply FileRoutes::Serve(const HttpRequest& request) const {
  std::lock_guard<std::mutex> lock(mu_);
  HttpReply reply;
  // Matched on the path alone, so a query string does not change which file is served.
  auto it = files_.find(request.Path());
  if (it == files_.end()) {
    reply.status = 404;
    reply.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    reply.body = "404 page not found\n";
    return reply;
  }
  const ServedFile& f = it->second;
  if (!f.content_type.empty()) reply.headers.emplace_back("Content-Type", f.content_type);
  if (!omit_validators_) {
    if (!f.etag.empty()) reply.headers.emplace_back("ETag", f.etag);
    if (!f.last_modified.empty()) reply.headers.emplace_back("Last-Modified", f.last_modified);
  }
  reply.headers.emplace_back("Accept-Ranges", ignore_range_ ? "none" : "bytes");
  reply.body = f.content;

  std::string range = request.Header("Range");
  if (ignore_range_ || range.empty()) return reply;
  std::string if_range = std::string(Trim(request.Header("If-Range")));
  // A range is honoured only when If-Range equals the ETag or Last-Modified that is actually sent;
  // otherwise the whole file goes out with 200.
  if (!if_range.empty()) {
    bool match = !omit_validators_ && ((!f.etag.empty() && if_range == f.etag) ||
                                       (!f.last_modified.empty() && if_range == f.last_modified));
    if (!match) return reply;
  }
  int64_t size = static_cast<int64_t>(f.content.size());
  auto r = ParseRange(range, size);
  // A malformed or multi-part Range falls back to the full file with 200 rather than an error.
  if (!r) return reply;
  if (r->first >= size) {
    reply.status = 416;
    reply.body.clear();
    reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    return reply;
  }
  reply.status = 206;
  // For "0123456789" and "bytes=2-4", the body is "234" and Content-Range is "bytes 2-4/10".
  reply.body = f.content.substr(static_cast<size_t>(r->first),
                                static_cast<size_t>(r->second - r->first + 1));
  reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(r->first) + "-" +
                                                  std::to_string(r->second) + "/" +
                                                  std::to_string(size));
  return reply;
}

}  // namespace opds::testing
