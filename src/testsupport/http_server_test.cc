/*
 * Checks the test HTTP server and FileRoutes. The server tests talk to it through RawConn, a
 * blocking socket client that buffers what it receives and splits it into response heads and
 * bodies, so replies are compared byte for byte, header order included. The FileRoutes cases call
 * Serve directly and read the reply's headers through H; one last case runs FileRoutes behind a
 * real server. Stall tests call WaitStalled before ReleaseStalls, because a release only frees
 * stalls that have already begun.
 */
#include "testsupport/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace opds::testing {
namespace {

// A raw socket client, so the server is checked byte by byte without the
// HTTP client under test.
class RawConn {
 public:
  // Connects on the spot to the loopback port; a failed connect is recorded as a test failure
  // without ending the test.
  explicit RawConn(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~RawConn() { close(fd_); }

  void Send(const std::string& s) {
    // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE, so a
    // server that has closed fails this assertion rather than killing the test process.
    ASSERT_EQ(send(fd_, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
  }
  // Reads one response: head (up to and with the blank line) and, when it
  // announces a Content-Length, that many body bytes; else up to close.
  std::string ReadResponse() {
    // Bytes past one response stay in buf_, so two pipelined responses that arrive in one recv are
    // split across two calls; a connection that ends before a full head yields whatever arrived.
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::exchange(buf_, "");
    }
    std::string head = buf_.substr(0, end + 4);
    size_t want = std::string::npos;
    // Only the exact spelling "Content-Length: " is found; 16 is that prefix's length, so strtoull
    // reads the digits after it (a head with "Content-Length: 12" gives want 12).
    if (size_t p = head.find("Content-Length: "); p != std::string::npos) {
      want = std::strtoull(head.c_str() + p + 16, nullptr, 10);
    }
    // buf_ still begins with the head, so the body bytes held are buf_.size() - head.size(); with
    // want at npos this reads until close.
    while (buf_.size() - head.size() < want) {
      if (!Fill()) break;
    }
    // With no length, everything buffered up to close is the body. The min covers a body that
    // ended early: a cut reply announcing 10 bytes and sending 4 gives take = head + 10, clamped
    // to head + "0123".
    size_t take = want == std::string::npos ? buf_.size() : head.size() + want;
    take = std::min(take, buf_.size());
    std::string out = buf_.substr(0, take);
    buf_.erase(0, take);
    return out;
  }
  // Reads up to the end of a response head.
  std::string ReadHead() {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::exchange(buf_, "");
    }
    std::string head = buf_.substr(0, end + 4);
    buf_.erase(0, end + 4);
    return head;
  }
  // Everything until the server closes the connection.
  std::string ReadToClose() {
    // Returns only what is still buffered (possibly empty) when the server has already closed.
    while (Fill()) {
    }
    return std::exchange(buf_, "");
  }

 private:
  bool Fill() {
    char chunk[4096];
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    // 0 is an orderly close and a negative value an error; both end reading.
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  int fd_;
  std::string buf_;
};

TEST(HttpServer, KeepsConnectionAliveAndRecordsRequests) {
  HttpServer server([](const HttpRequest& r) {
    HttpReply reply;
    reply.body = "hello " + r.target;
    reply.headers = {{"X-Seen", r.Header("x-custom")}};
    return reply;
  });
  RawConn c(server.port());
  c.Send("GET /a?q=1 HTTP/1.1\r\nHost: x\r\nX-Custom: one\r\n\r\n");
  EXPECT_EQ(c.ReadResponse(),
            "HTTP/1.1 200 OK\r\nX-Seen: one\r\nContent-Length: 12\r\n\r\nhello /a?q=1");
  // Two pipelined requests on the same connection.
  c.Send("GET /b HTTP/1.1\r\nHost: x\r\n\r\nGET /c HTTP/1.1\r\nHost: x\r\n\r\n");
  // The handler sees an absent header as empty, so X-Seen is sent with an empty value.
  EXPECT_EQ(c.ReadResponse(), "HTTP/1.1 200 OK\r\nX-Seen: \r\nContent-Length: 8\r\n\r\nhello /b");
  EXPECT_EQ(c.ReadResponse(), "HTTP/1.1 200 OK\r\nX-Seen: \r\nContent-Length: 8\r\n\r\nhello /c");
  // All three requests came over one connection, so the count stays 1 and every request carries
  // connection_id 1.
  EXPECT_EQ(server.Connections(), 1);
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/a?q=1");
  EXPECT_EQ(reqs[0].Path(), "/a");
  EXPECT_EQ(reqs[0].Header("X-CUSTOM"), "one");
  EXPECT_EQ(reqs[0].Header("absent"), "");
  EXPECT_EQ(reqs[2].connection_id, 1);
  EXPECT_EQ(server.URL("/x"), "http://127.0.0.1:" + std::to_string(server.port()) + "/x");
}

// Each block opens its own connection because the cut, no-length and client-close replies end
// theirs, which is why four connections are counted at the end.
TEST(HttpServer, ReplyShapes) {
  HttpServer server([](const HttpRequest& r) {
    HttpReply reply;
    reply.body = "0123456789";
    if (r.target == "/noreason") {
      reply.status = 404;
      reply.reason = HttpReply::kNoReason;
    } else if (r.target == "/own") {
      reply.status = 503;
      reply.reason = "Go Away";
    } else if (r.target == "/cut") {
      reply.cut_after = 4;
    } else if (r.target == "/nolength") {
      reply.no_length = true;
    }
    return reply;
  });
  {
    RawConn c(server.port());
    c.Send("GET /noreason HTTP/1.1\r\n\r\nGET /own HTTP/1.1\r\n\r\n");
    // kNoReason keeps the space after the status code but sends no phrase.
    EXPECT_EQ(c.ReadResponse(), "HTTP/1.1 404 \r\nContent-Length: 10\r\n\r\n0123456789");
    EXPECT_EQ(c.ReadResponse(), "HTTP/1.1 503 Go Away\r\nContent-Length: 10\r\n\r\n0123456789");
  }
  {
    RawConn c(server.port());
    c.Send("GET /cut HTTP/1.1\r\n\r\n");
    // Content-Length still announces all 10 bytes while only 4 follow before the close.
    EXPECT_EQ(c.ReadResponse(),
              "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n0123");
  }
  {
    RawConn c(server.port());
    c.Send("GET /nolength HTTP/1.1\r\n\r\n");
    // With no length, ReadResponse reads to close, so the whole body arrives only because the
    // server closes.
    EXPECT_EQ(c.ReadResponse(), "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n0123456789");
  }
  {
    RawConn c(server.port());
    // A client's Connection: close makes the server close after its reply, so nothing follows it.
    c.Send("GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(c.ReadResponse(),
              "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n0123456789");
    EXPECT_EQ(c.ReadToClose(), "");
  }
  EXPECT_EQ(server.Connections(), 4);
}

TEST(HttpServer, GzipBodyDecompresses) {
  // 5000 identical bytes compress well, so the gzip body must come out shorter than the text.
  std::string text(5000, 'a');
  HttpServer server([&](const HttpRequest&) {
    HttpReply reply;
    reply.body = text;
    reply.gzip = true;
    return reply;
  });
  RawConn c(server.port());
  c.Send("GET / HTTP/1.1\r\n\r\n");
  std::string resp = c.ReadResponse();
  ASSERT_NE(resp.find("Content-Encoding: gzip\r\n"), std::string::npos);
  std::string body = resp.substr(resp.find("\r\n\r\n") + 4);
  EXPECT_LT(body.size(), text.size());
  z_stream zs{};
  // Adding 16 to the 15-bit window makes zlib expect a gzip wrapper; with Z_FINISH and an output
  // buffer larger than the text, one inflate call must reach the stream end.
  ASSERT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  std::string out(text.size() + 10, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(body.data());
  zs.avail_in = static_cast<uInt>(body.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  EXPECT_EQ(out, text);
}

TEST(HttpServer, StallHoldsUntilReleasedAndStopEndsIt) {
  HttpServer server([](const HttpRequest&) {
    HttpReply reply;
    reply.body = "abcdef";
    reply.cut_after = 2;
    reply.stall = true;
    return reply;
  });
  RawConn c(server.port());
  c.Send("GET / HTTP/1.1\r\n\r\n");
  // cut_after makes the reply end with Connection: close. ReadToClose appends to buf_, so it
  // returns "abcdef" whether or not "ab" came in with the head.
  EXPECT_EQ(c.ReadHead(), "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\n");
  // Waiting for the stall first keeps the release from landing before the stall begins, which
  // would leave the reply held.
  server.WaitStalled(1);
  server.ReleaseStalls();
  EXPECT_EQ(c.ReadToClose(), "abcdef");

  // A server destroyed while a reply stalls closes the connection and joins.
  auto stalled = std::make_unique<HttpServer>([](const HttpRequest&) {
    HttpReply reply;
    reply.body = "xyz";
    reply.stall = true;
    return reply;
  });
  RawConn c2(stalled->port());
  c2.Send("GET / HTTP/1.1\r\n\r\n");
  // Without a cut there is no Connection: close; destroying the server still closes the stalled
  // connection, so nothing more arrives.
  EXPECT_EQ(c2.ReadHead(), "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n");
  stalled.reset();
  EXPECT_EQ(c2.ReadToClose(), "");
}

// The request must be on record once its head is read, while its reply is still being held back.
TEST(HttpServer, WaitRequestsReturnsOnceTheHeadIsRead) {
  HttpServer server([](const HttpRequest&) {
    HttpReply reply;
    reply.delay = std::chrono::hours(1);  // the server's end cuts it short
    return reply;
  });
  RawConn c(server.port());
  c.Send("GET /held HTTP/1.1\r\n\r\n");
  server.WaitRequests(1);  // while the reply is still held back
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/held");
}

TEST(HttpServer, ServesSeveralConnectionsAtOnce) {
  HttpServer server([](const HttpRequest& r) {
    HttpReply reply;
    if (r.target == "/slow") reply.stall = true;
    reply.body = "ok";
    return reply;
  });
  // The stalled reply holds only its own connection's thread, so the fast reply arrives meanwhile;
  // after the release the slow reply follows in full on a connection that stays open.
  RawConn slow(server.port());
  slow.Send("GET /slow HTTP/1.1\r\n\r\n");
  RawConn fast(server.port());
  fast.Send("GET /fast HTTP/1.1\r\n\r\n");
  EXPECT_EQ(fast.ReadResponse(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  server.WaitStalled(1);
  server.ReleaseStalls();
  EXPECT_EQ(slow.ReadResponse(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
}

// Builds a request for calling FileRoutes::Serve directly, with no server, so connection_id stays
// 0.
HttpRequest Req(std::string target, std::vector<std::pair<std::string, std::string>> headers) {
  HttpRequest r;
  r.method = "GET";
  r.target = std::move(target);
  r.headers = std::move(headers);
  return r;
}

std::string H(const HttpReply& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "<none>";
}

TEST(FileRoutes, RangesAndValidators) {
  const std::string kDate = "Wed, 21 Oct 2015 07:28:00 GMT";
  FileRoutes files;
  // Fields in order: content, content type, ETag, Last-Modified.
  files.Set("/book.epub", {"0123456789", "application/epub+zip", "\"v1\"", kDate});
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
    std::string content_range;
  };
  // The file has 10 bytes, so the last index is 9: "bytes=8-100" is clamped to 8-9, "bytes=-3"
  // takes 7-9, and a start of 10 equals the size and gives 416 with an empty body.
  const Case cases[] = {
      {"no range", {}, 200, "0123456789", "<none>"},
      {"open range", {{"Range", "bytes=4-"}}, 206, "456789", "bytes 4-9/10"},
      {"closed range", {{"Range", "bytes=2-3"}}, 206, "23", "bytes 2-3/10"},
      {"end clamped", {{"Range", "bytes=8-100"}}, 206, "89", "bytes 8-9/10"},
      {"suffix", {{"Range", "bytes=-3"}}, 206, "789", "bytes 7-9/10"},
      {"start at end", {{"Range", "bytes=10-"}}, 416, "", "bytes */10"},
      {"other unit", {{"Range", "items=1-"}}, 200, "0123456789", "<none>"},
      {"malformed", {{"Range", "bytes=x-"}}, 200, "0123456789", "<none>"},
      {"if-range etag match",
       {{"Range", "bytes=5-"}, {"If-Range", "\"v1\""}},
       206,
       "56789",
       "bytes 5-9/10"},
      {"if-range date match",
       {{"Range", "bytes=5-"}, {"If-Range", kDate}},
       206,
       "56789",
       "bytes 5-9/10"},
      {"if-range mismatch",
       {{"Range", "bytes=5-"}, {"If-Range", "\"v0\""}},
       200,
       "0123456789",
       "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The query is there to show that lookup uses the path alone.
    HttpReply r = files.Serve(Req("/book.epub?x=1", c.headers));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(H(r, "Content-Range"), c.content_range);
    // The validators and the type are expected on every status, the 416 and the 200 fallbacks
    // included.
    EXPECT_EQ(H(r, "ETag"), "\"v1\"");
    EXPECT_EQ(H(r, "Last-Modified"), kDate);
    EXPECT_EQ(H(r, "Content-Type"), "application/epub+zip");
  }
  EXPECT_EQ(files.Serve(Req("/other", {})).status, 404);

  // Without validators the If-Range can never match, so the range falls back to the whole file,
  // while a Range with no If-Range is still honoured.
  files.set_omit_validators(true);
  HttpReply r = files.Serve(Req("/book.epub", {{"Range", "bytes=5-"}, {"If-Range", "\"v1\""}}));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(H(r, "ETag"), "<none>");
  EXPECT_EQ(H(r, "Last-Modified"), "<none>");
  EXPECT_EQ(files.Serve(Req("/book.epub", {{"Range", "bytes=5-"}})).status, 206);

  files.set_ignore_range(true);
  EXPECT_EQ(files.Serve(Req("/book.epub", {{"Range", "bytes=5-"}})).status, 200);
}

TEST(FileRoutes, ServesThroughTheServer) {
  FileRoutes files;
  // The empty content type and date leave those headers out, so the exact reply shows ETag,
  // Accept-Ranges and Content-Range, then the Content-Length the server adds.
  files.Set("/f", {"abcdef", "", "\"e\"", ""});
  HttpServer server(files.Handler());
  RawConn c(server.port());
  c.Send("GET /f HTTP/1.1\r\nRange: bytes=2-\r\n\r\n");
  EXPECT_EQ(c.ReadResponse(),
            "HTTP/1.1 206 Partial Content\r\nETag: \"e\"\r\nAccept-Ranges: bytes\r\n"
            "Content-Range: bytes 2-5/6\r\nContent-Length: 4\r\n\r\ncdef");
}

}  // namespace
}  // namespace opds::testing
