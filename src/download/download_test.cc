#include "download/download.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "testsupport/http_server.h"
#include "testsupport/temp_dir.h"

// fsync, decorated: the tests see which files were flushed, whether the
// destination existed by then, and can make the flush fail.
namespace {
struct SyncLog {
  std::mutex mu;
  std::vector<std::string> paths;  // guarded by mu
  std::string watch_dest;          // guarded by mu
  bool dest_existed = false;       // guarded by mu
  int fail_with = 0;               // guarded by mu
};
SyncLog& Syncs() {
  static SyncLog log;
  return log;
}
}  // namespace

extern "C" int fsync(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  ssize_t n = readlink(link, target, sizeof target - 1);
  int fail = 0;
  {
    SyncLog& log = Syncs();
    std::lock_guard<std::mutex> lock(log.mu);
    if (n > 0) log.paths.emplace_back(target, static_cast<size_t>(n));
    if (!log.watch_dest.empty()) log.dest_existed = access(log.watch_dest.c_str(), F_OK) == 0;
    fail = log.fail_with;
  }
  if (fail != 0) {
    errno = fail;
    return -1;
  }
  return static_cast<int>(syscall(SYS_fsync, fd));
}

namespace opds::download {
namespace {

using opds::testing::TempDir;

using opds::testing::FileRoutes;
using opds::testing::HttpReply;
using opds::testing::HttpRequest;
using opds::testing::HttpServer;
using opds::testing::ServedFile;
using namespace std::chrono_literals;
// What a download gives: the finished file's size.
using Got = Result<int64_t>;
namespace fs = std::filesystem;

const char kDate[] = "Wed, 21 Oct 2015 07:28:00 GMT";

std::string Book(size_t n) {
  std::string s;
  s.reserve(n);
  for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + (i * 7 + i / 253) % 26);
  return s;
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

struct Progress {
  std::vector<std::pair<int64_t, int64_t>> calls;
  ProgressFn Fn() {
    return [this](int64_t done, int64_t total) { calls.emplace_back(done, total); };
  }
};

class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() : client_(Options()) {
    dir_ = tmp_.path();
    dest_ = dir_ + "/book.epub";
    part_ = dest_ + ".part";
    meta_ = part_ + ".meta";
    url_ = server_.URL("/book.epub");
  }

  static http::Options Options() {
    http::Options o;
    o.timeout = 20s;  // a backstop only
    return o;
  }

  // Every reply comes from FileRoutes unless a test installs its own
  // handler; the next reply can be cut short or stalled.
  HttpReply Handle(const HttpRequest& r) {
    std::lock_guard<std::mutex> lock(mu_);
    HttpReply reply = custom_ ? custom_(r) : files_.Serve(r);
    if (cut_next_ >= 0) {
      reply.cut_after = cut_next_;
      reply.stall = stall_next_;
      cut_next_ = -1;
      stall_next_ = false;
    }
    return reply;
  }
  void CutNext(int64_t n, bool stall = false) {
    std::lock_guard<std::mutex> lock(mu_);
    cut_next_ = n;
    stall_next_ = stall;
  }
  void SetHandler(opds::testing::HttpHandler h) {
    std::lock_guard<std::mutex> lock(mu_);
    custom_ = std::move(h);
  }

  Got Fetch(const ProgressFn& progress = nullptr, const GetOptions& options = {}) {
    return Get(Context::Background(), client_, url_, dest_, progress, options);
  }
  std::string Msg(const Got& s) { return s ? "<ok>" : s.error().message(); }
  // The validator file for bytes staged from url_.
  std::string Meta(const std::string& validator) { return validator + "\n" + url_ + "\n"; }

  TempDir tmp_{"opds-download"};

  std::string dir_, dest_, part_, meta_, url_;
  FileRoutes files_;
  std::mutex mu_;
  opds::testing::HttpHandler custom_;  // guarded by mu_
  int64_t cut_next_ = -1;              // guarded by mu_
  bool stall_next_ = false;            // guarded by mu_
  HttpServer server_{[this](const HttpRequest& r) { return Handle(r); }};
  http::Client client_;
};

TEST_F(DownloadTest, FirstDownloadKeepsTheETagWhileRunningAndLeavesOnlyTheBook) {
  const std::string book = Book(200000);
  files_.Set("/book.epub", {book, "application/epub+zip", "W/\"v1\"", kDate});
  Progress progress;
  std::optional<std::string> meta_while_running;
  bool part_while_running = false;
  Got s = Fetch([&](int64_t done, int64_t total) {
    if (!meta_while_running) {
      meta_while_running = ReadFile(meta_);
      part_while_running = Exists(part_);
    }
    progress.calls.emplace_back(done, total);
  });
  ASSERT_TRUE(s) << Msg(s);
  EXPECT_EQ(meta_while_running, std::optional<std::string>(Meta("W/\"v1\"")));
  EXPECT_TRUE(part_while_running);
  EXPECT_EQ(ReadFile(dest_), book);
  EXPECT_EQ(*s, static_cast<int64_t>(book.size()));
  EXPECT_FALSE(Exists(part_));
  EXPECT_FALSE(Exists(meta_));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"book.epub"});

  struct stat st {};
  ASSERT_EQ(stat(dest_.c_str(), &st), 0);
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);

  ASSERT_FALSE(progress.calls.empty());
  int64_t last = 0;
  for (const auto& [done, total] : progress.calls) {
    EXPECT_GT(done, last);
    EXPECT_EQ(total, 200000);
    last = done;
  }
  EXPECT_EQ(last, 200000);

  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("User-Agent"), http::kUserAgent);
  EXPECT_EQ(reqs[0].Header("Range"), "");
  EXPECT_EQ(reqs[0].Header("If-Range"), "");
  EXPECT_EQ(reqs[0].Header("Authorization"), "");
}

// An interrupted transfer resumes with Range and If-Range carrying whichever
// validator the first response had.
TEST_F(DownloadTest, InterruptedTransferResumesToAnIdenticalFile) {
  struct Case {
    std::string name, etag, last_modified, want_if_range;
  };
  const Case cases[] = {
      {"etag", "\"abc\"", kDate, "\"abc\""},
      {"only last-modified", "", kDate, kDate},
      {"neither", "", "", ""},
  };
  const std::string book = Book(100000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    files_.Set("/book.epub", {book, "application/epub+zip", c.etag, c.last_modified});
    size_t before = server_.Requests().size();
    CutNext(30000);
    Got s = Fetch();
    ASSERT_FALSE(s);
    const Error* cause = s.error().cause();
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(Msg(s), "download " + url_ + ": " + cause->message());
    EXPECT_EQ(cause->message().rfind("Transferred a partial file", 0), 0u) << cause->message();
    EXPECT_EQ(ReadFile(part_), book.substr(0, 30000));
    // The address is kept even when the server sent no validator.
    EXPECT_EQ(ReadFile(meta_), Meta(c.want_if_range));
    EXPECT_FALSE(Exists(dest_));

    Progress progress;
    s = Fetch(progress.Fn());
    ASSERT_TRUE(s) << Msg(s);
    EXPECT_EQ(ReadFile(dest_), book);
    EXPECT_EQ(*s, 100000);  // the whole file, not the resumed part
    EXPECT_FALSE(Exists(part_));
    EXPECT_FALSE(Exists(meta_));
    ASSERT_FALSE(progress.calls.empty());
    EXPECT_GT(progress.calls.front().first, 30000);
    EXPECT_EQ(progress.calls.back(), std::make_pair(int64_t{100000}, int64_t{100000}));

    auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), before + 2);
    EXPECT_EQ(reqs.back().Header("Range"), "bytes=30000-");
    EXPECT_EQ(reqs.back().Header("If-Range"), c.want_if_range);
    bool has_if_range = false;
    for (const auto& h : reqs.back().headers) has_if_range |= h.first == "If-Range";
    EXPECT_EQ(has_if_range, !c.want_if_range.empty());
    fs::remove(dest_);
  }
}

TEST_F(DownloadTest, ChangedFileOnTheServerStartsOver) {
  // The staged bytes came from an older version: If-Range no longer
  // matches, the server sends the whole new file.
  const std::string book = Book(5000);
  files_.Set("/book.epub", {book, "", "\"new\"", ""});
  WriteFile(part_, "stale bytes of the old version");
  WriteFile(meta_, "  \"old\"\n " + url_ + " \n");
  Progress progress;
  Got s = Fetch(progress.Fn());
  ASSERT_TRUE(s) << Msg(s);
  EXPECT_EQ(ReadFile(dest_), book);
  EXPECT_EQ(server_.Requests().back().Header("If-Range"), "\"old\"");
  EXPECT_EQ(progress.calls.back(), std::make_pair(int64_t{5000}, int64_t{5000}));
}

TEST_F(DownloadTest, ServerIgnoringRangeRestartsTheStagingFile) {
  struct Case {
    std::string name;
    bool omit_validators;
    std::string want_validator;
  };
  const Case cases[] = {
      {"new validator replaces the old", false, "\"fresh\""},
      {"no validator removes the old", true, ""},
  };
  const std::string book = Book(50000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    files_.Set("/book.epub", {book, "", "\"fresh\"", ""});
    files_.set_ignore_range(true);
    files_.set_omit_validators(c.omit_validators);
    WriteFile(part_, std::string(20000, 'Z'));
    WriteFile(meta_, Meta("\"fresh\""));  // even a matching one: the server ignores it
    CutNext(1000);
    ASSERT_FALSE(Fetch());
    EXPECT_EQ(server_.Requests().back().Header("Range"), "bytes=20000-");
    EXPECT_EQ(ReadFile(part_), book.substr(0, 1000));
    EXPECT_EQ(ReadFile(meta_), Meta(c.want_validator));

    Progress progress;
    Got s = Fetch(progress.Fn());
    ASSERT_TRUE(s) << Msg(s);
    EXPECT_EQ(ReadFile(dest_), book);
    EXPECT_EQ(progress.calls.back(), std::make_pair(int64_t{50000}, int64_t{50000}));
    EXPECT_FALSE(Exists(part_));
    EXPECT_FALSE(Exists(meta_));
    fs::remove(dest_);
  }
}

TEST_F(DownloadTest, UnusablePartialAnswersDiscardTheStagedFiles) {
  struct Case {
    std::string name;
    std::optional<std::string> content_range;
    std::string want;
  };
  const std::string u = "download " + url_ + ": ";
  const Case cases[] = {
      {"wrong start", "bytes 5-9/10",
       u + "server resumed at byte 5 but we staged 3 bytes; discarded the staged file"},
      {"start zero", "bytes 0-9/10",
       u + "server resumed at byte 0 but we staged 3 bytes; discarded the staged file"},
      {"other unit", "items 3-9/10",
       u + "unsupported Content-Range unit in \"items 3-9/10\"; discarded the staged file"},
      {"upper-case unit", "Bytes 3-9/10",
       u + "unsupported Content-Range unit in \"Bytes 3-9/10\"; discarded the staged file"},
      {"no dash", "bytes 3/10",
       u + "malformed Content-Range \"bytes 3/10\"; discarded the staged file"},
      {"no start", "bytes -9/10",
       u + "malformed Content-Range \"bytes -9/10\"; discarded the staged file"},
      {"start not a number", " bytes x-9/10 ",
       u + "malformed Content-Range \"bytes x-9/10\"; discarded the staged file"},
      {"start too large", "bytes 99999999999999999999-9/10",
       u + "malformed Content-Range \"bytes 99999999999999999999-9/10\"; discarded the staged "
           "file"},
      {"missing", std::nullopt,
       u + "206 response has no Content-Range header; discarded the staged file"},
      {"blank", "   ", u + "206 response has no Content-Range header; discarded the staged file"},
  };
  std::optional<std::string> content_range;
  SetHandler([&](const HttpRequest&) {
    HttpReply reply;
    reply.status = 206;
    if (content_range) reply.headers = {{"Content-Range", *content_range}};
    reply.body = "3456789";
    return reply;
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(mu_);
      content_range = c.content_range;
    }
    WriteFile(part_, "012");
    WriteFile(meta_, Meta("\"v\""));
    Got s = Fetch();
    EXPECT_EQ(Msg(s), c.want);
    EXPECT_FALSE(Exists(part_));
    EXPECT_FALSE(Exists(meta_));
    EXPECT_FALSE(Exists(dest_));
  }

  // Accepted forms: a signed start, blanks around the numbers.
  for (std::string ok : {"bytes 3-9/10", "bytes +3-9/10", "bytes  3 - 9 / 10", "bytes 3-"}) {
    SCOPED_TRACE(ok);
    {
      std::lock_guard<std::mutex> lock(mu_);
      content_range = ok;
    }
    WriteFile(part_, "012");
    WriteFile(meta_, Meta(""));
    Got s = Fetch();
    ASSERT_TRUE(s) << Msg(s);
    EXPECT_EQ(ReadFile(dest_), "0123456789");
    fs::remove(dest_);
  }
}

TEST_F(DownloadTest, AfterADiscardTheNextAttemptStartsClean) {
  files_.Set("/book.epub", {"0123456789", "", "\"e\"", ""});
  WriteFile(part_, "0123456789ABCDEF");  // longer than the resource
  WriteFile(meta_, Meta("\"e\""));
  Got s = Fetch();
  EXPECT_EQ(Msg(s), "download " + url_ +
                        ": 416 Requested Range Not Satisfiable (staged file was longer than the "
                        "resource and has been discarded)");
  EXPECT_FALSE(Exists(part_));
  EXPECT_FALSE(Exists(meta_));
  EXPECT_EQ(server_.Requests().back().Header("Range"), "bytes=16-");

  s = Fetch();
  ASSERT_TRUE(s) << Msg(s);
  EXPECT_EQ(server_.Requests().back().Header("Range"), "");
  EXPECT_EQ(ReadFile(dest_), "0123456789");
}

TEST_F(DownloadTest, OtherStatusesLeaveTheStagedFiles) {
  struct Case {
    int status;
    std::string reason, want;
  };
  const std::string u = "download " + url_ + ": ";
  const Case cases[] = {
      {404, "", u + "404 Not Found"},          {500, "", u + "500 Internal Server Error"},
      {503, "Try Later", u + "503 Try Later"}, {403, HttpReply::kNoReason, u + "403 Forbidden"},
      {304, "", u + "304 Not Modified"},       {204, "", u + "204 No Content"},
  };
  int status = 0;
  std::string reason;
  SetHandler([&](const HttpRequest&) {
    HttpReply reply;
    reply.status = status;
    reply.reason = reason;
    reply.body = "<html>error page</html>";
    return reply;
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    {
      std::lock_guard<std::mutex> lock(mu_);
      status = c.status;
      reason = c.reason;
    }
    WriteFile(part_, "staged");
    WriteFile(meta_, Meta("\"v\""));
    EXPECT_EQ(Msg(Fetch()), c.want);
    EXPECT_EQ(ReadFile(part_), "staged");
    EXPECT_EQ(ReadFile(meta_), Meta("\"v\""));
    EXPECT_FALSE(Exists(dest_));
  }
}

TEST_F(DownloadTest, EmptyBodyFailsAndLeavesNothing) {
  files_.Set("/book.epub", {"", "application/epub+zip", "\"e\"", ""});
  Progress progress;
  EXPECT_EQ(Msg(Fetch(progress.Fn())), "download " + url_ + ": got a zero-byte body");
  EXPECT_FALSE(Exists(part_));
  EXPECT_FALSE(Exists(meta_));
  EXPECT_FALSE(Exists(dest_));
  EXPECT_TRUE(progress.calls.empty());
}

TEST_F(DownloadTest, BodyWithoutALengthReportsUnknownTotal) {
  const std::string book = Book(70000);
  SetHandler([&](const HttpRequest&) {
    HttpReply reply;
    reply.body = book;
    reply.no_length = true;
    return reply;
  });
  Progress progress;
  Got s = Fetch(progress.Fn());
  ASSERT_TRUE(s) << Msg(s);
  EXPECT_EQ(ReadFile(dest_), book);
  ASSERT_FALSE(progress.calls.empty());
  for (const auto& call : progress.calls) EXPECT_EQ(call.second, -1);
  EXPECT_EQ(progress.calls.back().first, 70000);
}

TEST_F(DownloadTest, ZeroByteStagingFileSendsNoRange) {
  files_.Set("/book.epub", {"content", "", "\"e\"", ""});
  WriteFile(part_, "");
  WriteFile(meta_, Meta("\"e\""));
  Got s = Fetch();
  ASSERT_TRUE(s) << Msg(s);
  EXPECT_EQ(server_.Requests().back().Header("Range"), "");
  EXPECT_EQ(server_.Requests().back().Header("If-Range"), "");
  EXPECT_EQ(ReadFile(dest_), "content");
  EXPECT_FALSE(Exists(meta_));
}

TEST_F(DownloadTest, CancellationMidBodyKeepsTheStagedBytes) {
  const std::string book = Book(40000);
  files_.Set("/book.epub", {book, "", "\"e\"", ""});
  CutNext(12345, /*stall=*/true);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::promise<void> halfway;
  bool signalled = false;
  std::thread canceller([&, c = cancel] {
    halfway.get_future().wait();
    c();
  });
  Got s = Get(ctx, client_, url_, dest_, [&](int64_t done, int64_t) {
    if (done == 12345 && !signalled) {
      signalled = true;
      halfway.set_value();
    }
  });
  canceller.join();
  cancel();
  EXPECT_EQ(Msg(s), "download " + url_ + ": context canceled");
  EXPECT_TRUE(IsCanceled(s.error()));
  EXPECT_EQ(ReadFile(part_), book.substr(0, 12345));
  EXPECT_EQ(ReadFile(meta_), Meta("\"e\""));
  EXPECT_FALSE(Exists(dest_));

  // And the next attempt picks up from there.
  s = Fetch();
  ASSERT_TRUE(s) << Msg(s);
  EXPECT_EQ(ReadFile(dest_), book);
  EXPECT_EQ(server_.Requests().back().Header("Range"), "bytes=12345-");
}

TEST_F(DownloadTest, FailuresBeforeTheTransfer) {
  files_.Set("/book.epub", {"content", "", "", ""});
  WriteFile(part_, "st");
  EXPECT_EQ(Msg(Get(Context::Background(), client_, "ftp://127.0.0.1/book.epub", dest_)),
            "build request for ftp://127.0.0.1/book.epub: unsupported protocol scheme \"ftp\"");

  opds::testing::RefusingPort refusing;
  std::string dead = refusing.URL("/book.epub");
  Got s = Get(Context::Background(), client_, dead, dest_);
  ASSERT_FALSE(s);
  ASSERT_NE(s.error().cause(), nullptr);
  EXPECT_EQ(Msg(s), "download " + dead + ": " + s.error().cause()->message());
  EXPECT_EQ(s.error().cause()->message().rfind("Couldn't connect to server", 0), 0u);
  EXPECT_EQ(ReadFile(part_), "st");

  std::string nowhere = dir_ + "/missing/book.epub";
  s = Get(Context::Background(), client_, url_, nowhere);
  EXPECT_EQ(Msg(s), "open " + nowhere + ".part: no such file or directory");
  EXPECT_TRUE(s.error().Is(ErrorKind::kNotExist));
}

TEST_F(DownloadTest, RenameFailureKeepsTheStagedFile) {
  files_.Set("/book.epub", {"content", "", "\"e\"", ""});
  fs::create_directory(dest_);
  WriteFile(dest_ + "/inside", "x");
  EXPECT_EQ(Msg(Fetch()), "rename " + part_ + ": is a directory");
  EXPECT_EQ(ReadFile(part_), "content");
  EXPECT_EQ(ReadFile(meta_), Meta("\"e\""));
}

TEST_F(DownloadTest, BookIsFlushedToStorageBeforeItsRename) {
  files_.Set("/book.epub", {"content", "", "", ""});
  {
    std::lock_guard<std::mutex> lock(Syncs().mu);
    Syncs().paths.clear();
    Syncs().watch_dest = dest_;
  }
  Got s = Fetch();
  ASSERT_TRUE(s) << Msg(s);
  {
    std::lock_guard<std::mutex> lock(Syncs().mu);
    EXPECT_EQ(Syncs().paths, std::vector<std::string>{part_});
    EXPECT_FALSE(Syncs().dest_existed);
  }
  fs::remove(dest_);

  // A failed flush is a failed download: the book is not put in place.
  {
    std::lock_guard<std::mutex> lock(Syncs().mu);
    Syncs().fail_with = EIO;
  }
  s = Fetch();
  {
    std::lock_guard<std::mutex> lock(Syncs().mu);
    Syncs().fail_with = 0;
    Syncs().watch_dest.clear();
  }
  EXPECT_EQ(Msg(s), "sync " + part_ + ": input/output error");
  EXPECT_FALSE(Exists(dest_));
  EXPECT_EQ(ReadFile(part_), "content");
}

TEST_F(DownloadTest, CredentialsGoOnlyToTheBooksOrigin) {
  HttpServer elsewhere([](const HttpRequest&) {
    HttpReply reply;
    reply.body = "the book";
    return reply;
  });
  SetHandler([&](const HttpRequest& r) {
    HttpReply reply;
    if (r.Path() == "/away") {
      reply.status = 302;
      reply.headers = {{"Location", elsewhere.URL("/book.epub")}};
    } else {
      reply.body = "home book";
    }
    return reply;
  });
  GetOptions options;
  options.login = http::Login(server_.URL("/"), "reader", "secret");
  Got s = Fetch(nullptr, options);
  ASSERT_TRUE(s) << Msg(s);
  EXPECT_EQ(ReadFile(dest_), "home book");
  EXPECT_EQ(server_.Requests().back().Header("Authorization"), "Basic cmVhZGVyOnNlY3JldA==");
  fs::remove(dest_);

  s = Get(Context::Background(), client_, server_.URL("/away"), dest_, nullptr, options);
  ASSERT_TRUE(s) << Msg(s);
  EXPECT_EQ(ReadFile(dest_), "the book");
  EXPECT_EQ(server_.Requests().back().Header("Authorization"), "Basic cmVhZGVyOnNlY3JldA==");
  ASSERT_EQ(elsewhere.Requests().size(), 1u);
  EXPECT_EQ(elsewhere.Requests()[0].Header("Authorization"), "");
  fs::remove(dest_);

  // A password without a user sends nothing.
  options.login = http::Login(server_.URL("/"), "", "secret");
  ASSERT_TRUE(Fetch(nullptr, options));
  EXPECT_EQ(server_.Requests().back().Header("Authorization"), "");
}

TEST_F(DownloadTest, HTMLPageInsteadOfTheBookIsRefused) {
  struct Case {
    std::string name;
    int status;
    std::string content_type, link_type;
    bool refused;
  };
  const Case cases[] = {
      {"html page", 200, "text/html", "application/epub+zip", true},
      {"with parameters", 200, "Text/HTML ; charset=utf-8", "application/x-mobipocket-ebook", true},
      {"partial answer", 206, "text/html", "application/pdf", true},
      {"link without a type", 200, "text/html", "", true},
      {"html asked for", 200, "text/html; charset=utf-8", "TEXT/HTML; charset=utf-8", false},
      {"typed as xhtml", 200, "application/xhtml+xml", "application/epub+zip", true},
      {"xhtml asked for", 200, "application/xhtml+xml", "application/xhtml+xml", false},
      {"typed as the book", 200, "application/epub+zip", "application/epub+zip", true},
  };
  std::string content_type;
  int status = 200;
  SetHandler([&](const HttpRequest&) {
    HttpReply reply;
    reply.status = status;
    reply.headers = {{"Content-Type", content_type}, {"ETag", "\"login\""}};
    if (status == 206) reply.headers.emplace_back("Content-Range", "bytes 6-20/21");
    reply.body = "<html>log in</html>";
    return reply;
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(mu_);
      content_type = c.content_type;
      status = c.status;
    }
    WriteFile(part_, "staged");
    WriteFile(meta_, Meta("\"v\""));
    GetOptions options;
    options.link_type = c.link_type;
    Got s = Fetch(nullptr, options);
    if (c.refused) {
      EXPECT_EQ(Msg(s), "download " + url_ + ": server sent an HTML page (" +
                            (c.status == 200 ? "200 OK" : "206 Partial Content") +
                            ") instead of the book");
      EXPECT_EQ(ReadFile(part_), "staged");
      EXPECT_EQ(ReadFile(meta_), Meta("\"v\""));
      EXPECT_FALSE(Exists(dest_));
    } else {
      ASSERT_TRUE(s) << Msg(s);
      EXPECT_EQ(ReadFile(dest_), "<html>log in</html>");
      fs::remove(dest_);
    }
  }
}

// A partial answer is whole only at the complete length it states: one that
// covers less asks for the rest, and one that cannot go on keeps its bytes.
TEST_F(DownloadTest, PartialAnswersCompleteOnlyAtTheStatedLength) {
  const std::string book = Book(5000);
  bool refuse_more = false;
  SetHandler([&](const HttpRequest& r) {
    HttpReply reply;
    int64_t start = 0;
    std::string range = r.Header("Range");
    if (!range.empty()) start = std::stoll(range.substr(6));
    if (refuse_more && start > 0) {
      reply.status = 503;
      return reply;
    }
    // At most 1000 bytes per answer, ranged or not, as a server may.
    int64_t end = std::min<int64_t>(start + 999, 4999);
    reply.status = 206;
    reply.headers = {{"ETag", "\"v1\""},
                     {"Content-Range", Sprintf("bytes %d-%d/5000", start, end)}};
    reply.body = book.substr(static_cast<size_t>(start), static_cast<size_t>(end - start + 1));
    return reply;
  });
  Progress progress;
  Got s = Fetch(progress.Fn());
  ASSERT_TRUE(s) << Msg(s);
  EXPECT_EQ(ReadFile(dest_), book);
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].Header("Range"), "");
  EXPECT_EQ(reqs[4].Header("Range"), "bytes=4000-");
  EXPECT_EQ(reqs[4].Header("If-Range"), "\"v1\"");
  EXPECT_EQ(progress.calls.back(), std::make_pair(int64_t{5000}, int64_t{5000}));
  fs::remove(dest_);

  {
    std::lock_guard<std::mutex> lock(mu_);
    refuse_more = true;
  }
  s = Fetch();
  EXPECT_EQ(Msg(s), "download " + url_ + ": 503 Service Unavailable");
  EXPECT_FALSE(Exists(dest_));
  EXPECT_EQ(ReadFile(part_), book.substr(0, 1000));
  EXPECT_EQ(ReadFile(meta_), Meta("\"v1\""));
}

TEST_F(DownloadTest, BodyEndedByTheServerClosingIsCheckedAgainstTheCatalogLength) {
  const std::string book = Book(5000);
  SetHandler([&](const HttpRequest&) {
    HttpReply reply;
    reply.body = book.substr(0, 3000);  // cut: looks just like the end
    reply.no_length = true;
    return reply;
  });
  GetOptions options;
  options.stated_length = 5000;
  Got s = Fetch(nullptr, options);
  EXPECT_EQ(Msg(s), "download " + url_ +
                        ": the connection closed after 3000 bytes but the catalog states 5000; "
                        "leaving " +
                        part_ + " for the next run");
  EXPECT_FALSE(Exists(dest_));
  EXPECT_EQ(ReadFile(part_), book.substr(0, 3000));

  options.stated_length = 3000;
  s = Fetch(nullptr, options);
  ASSERT_TRUE(s) << Msg(s);
  EXPECT_EQ(ReadFile(dest_), book.substr(0, 3000));
}

// Staged bytes are resumed only when they are known to be of the version
// and the address being fetched; otherwise the transfer starts over.
TEST_F(DownloadTest, StagedBytesOfAnotherVersionOrAddressAreNeverMixedIn) {
  const std::string old_book = Book(8000);
  const std::string book(8000, 'N');
  struct Case {
    std::string name;
    std::function<void()> stage;
    std::string want_first_range, want_first_if_range;
  };
  const Case cases[] = {
      {"a partial answer with another ETag", [&] { WriteFile(meta_, Meta("\"v1\"")); },
       "bytes=3000-", "\"v1\""},
      {"staged from another catalog's address",
       [&] { WriteFile(meta_, "\"v2\"\nhttp://elsewhere.example/book.epub\n"); }, "", ""},
      {"validator file lost", [&] { fs::remove(meta_); }, "", ""},
      {"validator file from before addresses were kept", [&] { WriteFile(meta_, "\"v2\""); }, "",
       ""},
  };
  // A server that ignores If-Range: any range of the current version.
  SetHandler([&](const HttpRequest& r) {
    HttpReply reply;
    reply.headers = {{"ETag", "\"v2\""}};
    std::string range = r.Header("Range");
    if (range.empty()) {
      reply.body = book;
      return reply;
    }
    size_t start = std::stoul(range.substr(6));
    reply.status = 206;
    reply.headers.emplace_back("Content-Range", Sprintf("bytes %d-7999/8000", start));
    reply.body = book.substr(start);
    return reply;
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(part_, old_book.substr(0, 3000));
    c.stage();
    size_t before = server_.Requests().size();
    Got s = Fetch();
    ASSERT_TRUE(s) << Msg(s);
    EXPECT_EQ(ReadFile(dest_), book);
    auto reqs = server_.Requests();
    ASSERT_GT(reqs.size(), before);
    EXPECT_EQ(reqs[before].Header("Range"), c.want_first_range);
    EXPECT_EQ(reqs[before].Header("If-Range"), c.want_first_if_range);
    EXPECT_EQ(reqs.back().Header("Range"), "");
    EXPECT_FALSE(Exists(meta_));
    fs::remove(dest_);
  }
}

TEST_F(DownloadTest, ValidatorThatCannotBeSavedMeansNoResume) {
  const std::string book = Book(50000);
  files_.Set("/book.epub", {book, "", "\"v1\"", ""});
  fs::create_directory(meta_);  // stands for a full disk or a name too long
  CutNext(20000);
  ASSERT_FALSE(Fetch());
  EXPECT_EQ(ReadFile(part_), book.substr(0, 20000));
  Got s = Fetch();
  ASSERT_TRUE(s) << Msg(s);
  EXPECT_EQ(ReadFile(dest_), book);
  EXPECT_EQ(server_.Requests().back().Header("Range"), "");
}

TEST_F(DownloadTest, FullDiskLeavesNoEmptyValidatorFile) {
  files_.Set("/book.epub", {"content", "", "\"v1\"", ""});
  // A file size limit of 0 fails every write as a full disk does.
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit none = old;
  none.rlim_cur = 0;
  auto prior = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &none), 0);
  Got s = Fetch();
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, prior);
  EXPECT_EQ(Msg(s), "write " + part_ + ": file too large");
  EXPECT_FALSE(Exists(meta_));
  EXPECT_FALSE(Exists(part_));
  EXPECT_FALSE(Exists(dest_));
}

TEST_F(DownloadTest, StagingFileHeldByAnotherRunIsLeftAlone) {
  files_.Set("/book.epub", {"content", "", "\"v1\"", ""});
  WriteFile(part_, "other run's bytes");
  int held = open(part_.c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  EXPECT_TRUE(InUse(dest_));
  Got s = Fetch();
  EXPECT_EQ(Msg(s), "download " + url_ + ": " + part_ + " is being written by another run");
  EXPECT_TRUE(IsBusy(s.error()));
  EXPECT_EQ(ReadFile(part_), "other run's bytes");
  EXPECT_TRUE(server_.Requests().empty());
  close(held);

  EXPECT_FALSE(InUse(dest_));
  s = Fetch();
  ASSERT_TRUE(s) << Msg(s);
  EXPECT_EQ(ReadFile(dest_), "content");
  EXPECT_FALSE(InUse(dest_));
}

TEST_F(DownloadTest, LinksAtTheStagingNamesAreNotWrittenThrough) {
  files_.Set("/book.epub", {"content", "", "\"v1\"", ""});
  const std::string outside = dir_ + "/outside";
  WriteFile(outside, "precious");
  fs::create_symlink(outside, part_);
  Got s = Fetch();
  EXPECT_EQ(Msg(s), "open " + part_ + ": too many levels of symbolic links");
  EXPECT_EQ(ReadFile(outside), "precious");
  EXPECT_FALSE(Exists(dest_));
  fs::remove(part_);

  fs::create_symlink(outside, meta_);
  s = Fetch();
  ASSERT_TRUE(s) << Msg(s);
  EXPECT_EQ(ReadFile(dest_), "content");
  EXPECT_EQ(ReadFile(outside), "precious");
}

// A login or error page is known by its first bytes, whatever its type.
TEST_F(DownloadTest, HTMLPageIsToldByItsFirstBytes) {
  struct Case {
    std::string name, content_type, body, link_type, link_format;
    bool refused;
  };
  const std::string page = "<!DOCTYPE html><html><body>Sign in</body></html>";
  const Case cases[] = {
      {"typed as plain text", "text/plain", page, "application/epub+zip", "epub", true},
      {"typed as binary", "application/octet-stream", page, "", "epub", true},
      {"no type", "", "\xEF\xBB\xBF \r\n\t<HTML lang=en><body>x</body></html>", "", "pdf", true},
      {"bare html element", "application/pdf", "<html>", "", "pdf", true},
      {"link asks for html", "text/plain", page, "", "html", false},
      {"link asks for xhtml", "", page, "", "xhtml", false},
      {"xml that is not html", "", "<?xml version=\"1.0\"?><html>", "", "epub", false},
      {"word that starts alike", "", "<htmlx>", "", "bin", false},
      {"short book", "", "PK", "", "epub", false},
  };
  std::string content_type, body;
  SetHandler([&](const HttpRequest&) {
    HttpReply reply;
    if (!content_type.empty()) reply.headers = {{"Content-Type", content_type}};
    reply.body = body;
    return reply;
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(mu_);
      content_type = c.content_type;
      body = c.body;
    }
    WriteFile(part_, "staged");
    WriteFile(meta_, Meta("\"v\""));
    GetOptions options;
    options.link_type = c.link_type;
    options.link_format = c.link_format;
    Got s = Fetch(nullptr, options);
    if (c.refused) {
      EXPECT_EQ(Msg(s),
                "download " + url_ + ": server sent an HTML page (200 OK) instead of the book");
      EXPECT_EQ(ReadFile(part_), "staged");
      EXPECT_FALSE(Exists(dest_));
    } else {
      ASSERT_TRUE(s) << Msg(s);
      EXPECT_EQ(ReadFile(dest_), c.body);
      fs::remove(dest_);
    }
  }
}

}  // namespace
}  // namespace opds::download
