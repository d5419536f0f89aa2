#include "download/download.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include "base/fd.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"

namespace opds::download {
namespace {

constexpr mode_t kFileMode = 0644;
// Requests one call may send: partial answers that stop short are followed
// up, and a changed file restarts the transfer, but never without end.
constexpr int kMaxRequests = 64;
// How much of a body's start is looked at for an HTML page.
constexpr size_t kSniffBytes = 1024;
// The body arrives in pieces of at most 16 KiB; while it streams it is
// written in larger blocks, as each write is a system call. A shorter piece
// means the connection had nothing more for now: what is held is written
// then, so that bytes received before a pause are in the file during it.
constexpr size_t kWriteBytes = 64 * 1024;
constexpr size_t kFullPiece = 16 * 1024;
// Written bytes are handed to storage every so often while the transfer
// goes on, so that the flush at the end waits only for the last of them.
constexpr int64_t kWritebackBytes = 1024 * 1024;

// Opens a staging file, creating it when missing. Never through a symbolic
// link: a link planted at a staging name must not redirect the write to a
// file elsewhere.
int openStaged(const std::string& path, int flags) {
  return open(path.c_str(), O_CREAT | O_CLOEXEC | O_NOFOLLOW | flags, kFileMode);
}

// What the validator file says about the staged bytes.
struct Saved {
  std::string validator;  // may be empty: the server sent none
  std::string url;        // where the staged bytes came from
};

std::optional<Saved> ReadMeta(const std::string& meta) {
  UniqueFd fd(open(meta.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return std::nullopt;
  Result<std::string> read = ReadAll(fd.get(), meta, 65536);
  if (!read) return std::nullopt;
  const std::string& text = *read;
  size_t eol = text.find('\n');
  // Without the address the staged bytes cannot be told apart from another
  // catalog's file of the same name.
  if (eol == std::string::npos) return std::nullopt;
  Saved saved{std::string(TrimSpace(std::string_view(text).substr(0, eol))),
              std::string(TrimSpace(std::string_view(text).substr(eol + 1)))};
  if (saved.url.empty()) return std::nullopt;
  return saved;
}

// Writes the validator file whole, or leaves none: a file cut short by a
// full disk would otherwise vouch for bytes it does not describe.
bool writeMeta(const std::string& path, const Saved& saved) {
  UniqueFd f(openStaged(path, O_WRONLY | O_TRUNC));
  if (!f.valid() || WriteAll(f.get(), saved.validator + "\n" + saved.url + "\n") != 0 ||
      f.Close() != 0) {
    unlink(path.c_str());
    return false;
  }
  return true;
}

std::string responseValidator(const http::Response& resp) {
  std::string etag(TrimSpace(resp.Header("Etag")));
  if (!etag.empty()) return etag;
  return std::string(TrimSpace(resp.Header("Last-Modified")));
}

// Whether a partial answer comes from the version the saved validator names.
bool SameVersion(const http::Response& resp, const std::string& validator) {
  return TrimSpace(resp.Header("Etag")) == validator ||
         TrimSpace(resp.Header("Last-Modified")) == validator;
}

void discardStaged(const std::string& part_path, const std::string& meta_path) {
  unlink(part_path.c_str());
  unlink(meta_path.c_str());
}

// "bytes FIRST-LAST/COMPLETE" of a 206.
struct ContentRange {
  int64_t start = 0;
  int64_t end = -1;       // the last byte; -1 when not told
  int64_t complete = -1;  // the complete length; -1 when "*" or not told
};

Result<ContentRange> contentRange(std::string_view header) {
  std::string_view value = TrimSpace(header);
  if (value.empty()) return Unexpected(Error("206 response has no Content-Range header"));
  constexpr std::string_view kUnit = "bytes ";
  if (value.substr(0, kUnit.size()) != kUnit) {
    return Unexpected(Error(Sprintf("unsupported Content-Range unit in %q", value)));
  }
  std::string_view rest = value.substr(kUnit.size());
  size_t slash = rest.find('/');
  std::string_view range = TrimSpace(rest.substr(0, slash));
  size_t dash = range.find('-');
  Error malformed(Sprintf("malformed Content-Range %q", value));
  if (dash == std::string_view::npos) return Unexpected(malformed);
  std::optional<int64_t> start = ParseInt64(TrimSpace(range.substr(0, dash)));
  if (!start) return Unexpected(malformed);
  ContentRange cr;
  cr.start = *start;
  // The end and the complete length only add checks; when they do not
  // read as numbers, nothing is concluded from them.
  if (auto end = ParseInt64(TrimSpace(range.substr(dash + 1))); end && *end >= *start)
    cr.end = *end;
  if (slash != std::string_view::npos) {
    if (auto complete = ParseInt64(TrimSpace(rest.substr(slash + 1))); complete && *complete > 0) {
      cr.complete = *complete;
    }
  }
  return cr;
}

// The media type of a Content-Type value, parameters dropped, is text/html.
bool IsHTML(std::string_view content_type) {
  return EqualFold(TrimSpace(content_type.substr(0, content_type.find(';'))), "text/html");
}

// Whether the link asks for a web page, which may then be stored as it is.
bool WantsHTML(const GetOptions& options) {
  std::string_view type = options.link_type;
  type = TrimSpace(type.substr(0, type.find(';')));
  return EqualFold(type, "text/html") || EqualFold(type, "application/xhtml+xml") ||
         options.link_format == "html" || options.link_format == "htm" ||
         options.link_format == "xhtml";
}

// Whether a body's first bytes are an HTML document (white space and a
// byte-order mark skipped): a login or error page, whatever its type says.
// nullopt when more bytes are needed to tell.
std::optional<bool> LooksLikeHTML(std::string_view head, bool ended) {
  if (head.substr(0, 3) == "\xEF\xBB\xBF") head.remove_prefix(3);
  while (!head.empty() && (head[0] == ' ' || head[0] == '\t' || head[0] == '\r' ||
                           head[0] == '\n' || head[0] == '\f')) {
    head.remove_prefix(1);
  }
  auto starts = [&](std::string_view word) {
    return head.size() >= word.size() && EqualFold(head.substr(0, word.size()), word);
  };
  constexpr std::string_view kDoctype = "<!doctype html", kHtml = "<html";
  if (head.size() <= kDoctype.size() && !ended) return std::nullopt;
  if (starts(kDoctype)) return true;
  if (starts(kHtml)) {
    if (head.size() == kHtml.size()) return true;
    char next = head[kHtml.size()];
    return next == '>' || next == ' ' || next == '\t' || next == '\r' || next == '\n' ||
           next == '\f';
  }
  return false;
}

Error BusyError(const std::string& part) {
  return Error(Sprintf("%s is being written by another run", part), ErrorKind::kGeneric,
               EWOULDBLOCK);
}

// Opens and locks the staging file, creating it when missing. The lock is
// taken on what the name points to now: when another run renamed or
// removed that file meanwhile, the name is opened again.
Status OpenStaging(UniqueFd& file, const std::string& part, int64_t& size) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    file.reset();
    file.reset(openStaged(part, O_RDWR));
    if (!file.valid()) return Unexpected(Errorf("open %s: %w", part, ErrnoError(errno)));
    struct stat st {};
    if (fstat(file.get(), &st) != 0)
      return Unexpected(Errorf("open %s: %w", part, ErrnoError(errno)));
    if (!S_ISREG(st.st_mode)) {
      return Unexpected(Errorf("open %s: not a regular file", part));
    }
    if (flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return Unexpected(BusyError(part));
      return Unexpected(Errorf("lock %s: %w", part, ErrnoError(errno)));
    }
    struct stat now {};
    if (lstat(part.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
      size = static_cast<int64_t>(now.st_size);
      return Ok();
    }
  }
  return Unexpected(BusyError(part));
}

// One call of Get: the staging file, held and locked throughout, and what
// is known about the bytes in it.
class Transfer {
 public:
  Transfer(const ContextPtr& ctx, http::Client& client, const std::string& url,
           const std::string& dest, const ProgressFn& progress, const GetOptions& options)
      : ctx_(ctx),
        client_(client),
        url_(url),
        dest_(dest),
        part_(dest + ".part"),
        meta_(part_ + ".meta"),
        progress_(progress),
        options_(options) {}

  Result<Staged> Run();

 private:
  // What one request left to do.
  enum class Next { kFinish, kMore, kRestart };

  Result<Next> Request();
  Status OnResponse(const http::Response& resp);
  Status Begin();
  Status Write(std::string_view chunk);
  // Writes the held bytes at the end of the staging file.
  Status Drain();
  Status writeAt(std::string_view data);
  Status Flush();
  Status judgeHead(std::string_view head);
  Result<Next> Settle();
  // Removes a staging file this call left empty: nothing worth keeping.
  void DropIfEmpty();
  Error Fail(Error e) {
    failed_ = e;
    return e;
  }

  const ContextPtr& ctx_;
  http::Client& client_;
  const std::string& url_;
  const std::string& dest_;
  const std::string part_, meta_;
  const ProgressFn& progress_;
  const GetOptions& options_;

  UniqueFd file_;
  int64_t file_end_ = 0;   // the staging file's size, where the next bytes go
  int64_t handed_ = 0;     // bytes up to here were handed to storage
  std::string out_;        // received bytes not yet written
  int64_t staged_ = 0;     // bytes in the staging file that the next request builds on
  std::string validator_;  // of the staged bytes; empty when none is known
  bool meta_saved_ = false;

  // Per request.
  int status_ = 0;
  std::string status_text_;
  bool begun_ = false;      // the first byte of this body has been taken in
  bool save_meta_ = false;  // the validator file is to be written at the first byte
  std::string new_validator_;
  int64_t done_ = 0;         // bytes the finished file holds so far
  int64_t total_ = -1;       // what the progress callback is told
  int64_t expect_end_ = -1;  // done_ when this body is whole; -1 when not told
  int64_t complete_ = -1;    // the complete length the server stated; -1 when not told
  bool close_delimited_ = false;
  bool sniff_ = false;    // the body starts the file and is looked at for HTML
  std::string head_;      // the held first bytes while sniffing
  bool restart_ = false;  // a partial answer from another version
  std::optional<Error> failed_;
};

Result<Staged> Transfer::Run() {
  if (Status s = http::CheckURL(url_); !s) {
    return Unexpected(Errorf("build request for %s: %w", url_, s.error()));
  }
  if (Status s = OpenStaging(file_, part_, file_end_); !s) {
    if (IsBusy(s.error())) return Unexpected(Errorf("download %s: %w", url_, s.error()));
    return Unexpected(s.error());
  }
  if (options_.on_locked) options_.on_locked();
  staged_ = file_end_;
  if (staged_ > 0) {
    // Staged bytes resume only from their own address and with what is
    // known of their version; a lost validator file starts over.
    std::optional<Saved> saved = ReadMeta(meta_);
    if (saved && saved->url == url_) {
      validator_ = saved->validator;
      meta_saved_ = true;
    } else {
      staged_ = 0;
    }
  }
  int restarts = 0;
  for (int requests = 0;; ++requests) {
    if (requests == kMaxRequests) {
      return Unexpected(
          Errorf("download %s: got %d of %d bytes after %d requests; leaving %s for "
                 "the next run",
                 url_, done_, complete_, kMaxRequests, part_));
    }
    Result<Next> next = Request();
    if (!next) {
      DropIfEmpty();
      return Unexpected(next.error());
    }
    if (*next == Next::kFinish) return Staged(std::move(file_), part_, dest_, meta_, done_);
    if (*next == Next::kRestart) {
      if (++restarts > 1) {
        return Unexpected(
            Errorf("download %s: the file changed on the server while it was fetched", url_));
      }
      if (ftruncate(file_.get(), 0) != 0) {
        return Unexpected(Errorf("truncate %s: %w", part_, ErrnoError(errno)));
      }
      unlink(meta_.c_str());
      file_end_ = handed_ = 0;
      staged_ = 0;
      validator_.clear();
      meta_saved_ = false;
    }
  }
}

Result<Transfer::Next> Transfer::Request() {
  http::Request req;
  req.url = url_;
  req.headers = {{"User-Agent", http::kUserAgent}};
  if (staged_ > 0) {
    req.headers.emplace_back("Range", Sprintf("bytes=%d-", staged_));
    if (!validator_.empty()) req.headers.emplace_back("If-Range", validator_);
  }
  req.login = options_.login;
  status_ = 0;
  begun_ = save_meta_ = close_delimited_ = sniff_ = restart_ = false;
  head_.clear();
  failed_.reset();
  expect_end_ = complete_ = -1;

  auto on_response = [this](const http::Response& resp) { return OnResponse(resp); };
  auto on_data = [this](std::string_view chunk) -> Result<bool> {
    if (Status s = Write(chunk); !s) return Unexpected(s.error());
    return true;
  };
  Status got = client_.Get(ctx_, req, on_response, on_data);
  // What came before a failure is kept too: the next request resumes after it.
  if (restart_) out_.clear();
  Status drained = Drain();
  if (!got && restart_) return Next::kRestart;
  if (!got) {
    if (failed_) return Unexpected(*failed_);
    return Unexpected(Errorf("download %s: %w", url_, got.error()));
  }
  if (status_ == 0) return Unexpected(Errorf("download %s: no response", url_));
  if (!drained) return Unexpected(drained.error());
  if (Status s = Flush(); !s) return Unexpected(s.error());
  if (Status s = Drain(); !s) return Unexpected(s.error());
  return Settle();
}

Status Transfer::OnResponse(const http::Response& resp) {
  status_ = resp.status;
  status_text_ = resp.status_text;
  bool wants_html = WantsHTML(options_);
  if ((resp.status == 200 || resp.status == 206) && !wants_html &&
      IsHTML(resp.Header("Content-Type"))) {
    // Typically a login or error page served with a success code: storing
    // it would pass it off as the book.
    return Unexpected(Fail(Errorf("download %s: server sent an HTML page (%s) instead of the book",
                                  url_, resp.status_text)));
  }
  switch (resp.status) {
    case 200:
      // The whole file: the staged bytes go at the first byte of it.
      staged_ = 0;
      done_ = 0;
      save_meta_ = true;
      new_validator_ = responseValidator(resp);
      expect_end_ = resp.content_length;
      complete_ = resp.content_length;
      // No length and no chunked framing: the body ends when the server
      // closes, and a cut connection looks just like the end.
      close_delimited_ = resp.content_length < 0 && resp.Header("Transfer-Encoding").empty();
      break;
    case 206: {
      Result<ContentRange> range = contentRange(resp.Header("Content-Range"));
      if (!range) {
        discardStaged(part_, meta_);
        return Unexpected(
            Fail(Errorf("download %s: %w; discarded the staged file", url_, range.error())));
      }
      if (range->start != staged_) {
        discardStaged(part_, meta_);
        return Unexpected(Fail(
            Errorf("download %s: server resumed at byte %d but we staged %d bytes; discarded the "
                   "staged file",
                   url_, range->start, staged_)));
      }
      if (!validator_.empty() && !SameVersion(resp, validator_)) {
        // A server that ignores If-Range sends the rest of another
        // version: appending it would mix the two.
        restart_ = true;
        return Unexpected(Error("restart"));
      }
      if (!meta_saved_ || validator_.empty()) {
        save_meta_ = true;
        new_validator_ = responseValidator(resp);
      }
      done_ = staged_;
      if (range->end >= 0) expect_end_ = range->end + 1;
      complete_ = range->complete;
      if (resp.content_length >= 0 && expect_end_ < 0) expect_end_ = staged_ + resp.content_length;
      break;
    }
    case 416:
      discardStaged(part_, meta_);
      return Unexpected(Fail(Errorf(
          "download %s: %s (staged file was longer than the resource and has been discarded)", url_,
          resp.status_text)));
    default:
      return Unexpected(Fail(Errorf("download %s: %s", url_, resp.status_text)));
  }
  if (complete_ > 0) {
    total_ = complete_;
  } else {
    total_ = resp.content_length >= 0 ? staged_ + resp.content_length : -1;
  }
  sniff_ = done_ == 0 && !wants_html;
  return Ok();
}

// Commits to this response at its first byte: the staging file and its
// validator file change together, only once something is there to keep.
Status Transfer::Begin() {
  begun_ = true;
  if (status_ == 200 && file_end_ != 0) {
    if (ftruncate(file_.get(), 0) != 0) {
      return Unexpected(Fail(Errorf("truncate %s: %w", part_, ErrnoError(errno))));
    }
    file_end_ = handed_ = 0;
  }
  if (save_meta_) {
    validator_ = new_validator_;
    // A validator that cannot be kept (a full disk, a name too long) leaves
    // no validator file, so an interrupted transfer starts over next time
    // instead of resuming unchecked.
    meta_saved_ = writeMeta(meta_, {validator_, url_});
  }
  return Ok();
}

Status Transfer::Write(std::string_view chunk) {
  if (sniff_) {
    if (head_.empty() && chunk.size() >= kSniffBytes) {
      // The whole first look is in this chunk: judged where it lies, as a
      // copy of a large first chunk costs more than the rest of its write.
      sniff_ = false;
      if (Status s = judgeHead(chunk); !s) return s;
      return Write(chunk);
    }
    head_.append(chunk);
    if (head_.size() < kSniffBytes && !LooksLikeHTML(head_, false)) return Ok();
    return Flush();
  }
  if (!begun_) {
    if (Status s = Begin(); !s) return s;
  }
  if (out_.empty() && (chunk.size() >= kWriteBytes || chunk.size() < kFullPiece)) {
    // Nothing held and nothing to wait for: written from where it lies, so
    // that a small book costs no buffer.
    if (Status s = writeAt(chunk); !s) return s;
  } else {
    if (out_.capacity() < kWriteBytes) out_.reserve(kWriteBytes);
    out_.append(chunk);
    if (out_.size() >= kWriteBytes || chunk.size() < kFullPiece) {
      if (Status s = Drain(); !s) return s;
    }
  }
  done_ += static_cast<int64_t>(chunk.size());
  if (progress_) progress_(done_, total_);
  return Ok();
}

Status Transfer::Drain() {
  if (out_.empty()) return Ok();
  Status s = writeAt(out_);
  out_.clear();
  return s;
}

Status Transfer::writeAt(std::string_view data) {
  if (int err = WriteAllAt(file_.get(), data, file_end_); err != 0) {
    return Unexpected(Fail(Errorf("write %s: %w", part_, ErrnoError(err))));
  }
  file_end_ += static_cast<int64_t>(data.size());
  if (file_end_ - handed_ >= kWritebackBytes) {
    // Only a start: the bytes go to storage while the transfer goes on.
    sync_file_range(file_.get(), handed_, file_end_ - handed_, SYNC_FILE_RANGE_WRITE);
    handed_ = file_end_;
  }
  return Ok();
}

// A first look that is a web page (a login form, an error) fails the
// download rather than being kept as the book.
Status Transfer::judgeHead(std::string_view head) {
  if (LooksLikeHTML(head, true).value_or(false)) {
    return Unexpected(Fail(Errorf("download %s: server sent an HTML page (%s) instead of the book",
                                  url_, status_text_)));
  }
  return Ok();
}

// Decides on the held first bytes and writes them.
Status Transfer::Flush() {
  if (!sniff_) return Ok();
  sniff_ = false;
  if (head_.empty()) return Ok();
  if (Status s = judgeHead(head_); !s) return s;
  std::string head = std::move(head_);
  head_.clear();
  return Write(head);
}

// After a body ended well: whether the file is whole, wants more, or failed.
Result<Transfer::Next> Transfer::Settle() {
  if (expect_end_ >= 0 && done_ != expect_end_) {
    return Unexpected(Errorf("download %s: got %d of %d bytes; leaving %s for the next run", url_,
                             done_, expect_end_, part_));
  }
  if (close_delimited_ && options_.stated_length > 0 && done_ != options_.stated_length) {
    return Unexpected(
        Errorf("download %s: the connection closed after %d bytes but the catalog "
               "states %d; leaving %s for the next run",
               url_, done_, options_.stated_length, part_));
  }
  if (done_ == 0) {
    discardStaged(part_, meta_);
    return Unexpected(Errorf("download %s: got a zero-byte body", url_));
  }
  if (status_ == 206 && complete_ > 0) {
    if (done_ > complete_) {
      discardStaged(part_, meta_);
      return Unexpected(
          Errorf("download %s: got %d bytes of a %d-byte file; discarded the staged "
                 "file",
                 url_, done_, complete_));
    }
    if (done_ < complete_) {
      if (done_ == staged_) {
        return Unexpected(Errorf("download %s: got %d of %d bytes; leaving %s for the next run",
                                 url_, done_, complete_, part_));
      }
      // A partial answer that covers less than the rest: ask for more.
      staged_ = done_;
      return Next::kMore;
    }
  }
  return Next::kFinish;
}

}  // namespace

Status Staged::Finish() {
  // The data reaches storage before the name does, so that a power cut
  // never leaves a truncated book under the final name.
  if (fsync(file_.get()) != 0) {
    return Unexpected(Errorf("sync %s: %w", part_, ErrnoError(errno)));
  }
  // Renamed while still locked: no other run can slip in between.
  if (rename(part_.c_str(), dest_.c_str()) != 0) {
    return Unexpected(Errorf("rename %s: %w", part_, ErrnoError(errno)));
  }
  unlink(meta_.c_str());
  if (int err = file_.Close(); err != 0) {
    return Unexpected(Errorf("close %s: %w", dest_, ErrnoError(err)));
  }
  return Ok();
}

namespace {

void Transfer::DropIfEmpty() {
  struct stat st {};
  if (file_.valid() && fstat(file_.get(), &st) == 0 && st.st_size == 0 && st.st_nlink > 0) {
    unlink(part_.c_str());
  }
}

}  // namespace

Result<int64_t> Get(const ContextPtr& ctx, http::Client& client, const std::string& url,
                    const std::string& dest, const ProgressFn& progress,
                    const GetOptions& options) {
  Result<Staged> staged = GetStaged(ctx, client, url, dest, progress, options);
  if (!staged) return Unexpected(staged.error());
  if (Status finished = staged->Finish(); !finished) return Unexpected(finished.error());
  return staged->size();
}

Result<Staged> GetStaged(const ContextPtr& ctx, http::Client& client, const std::string& url,
                         const std::string& dest, const ProgressFn& progress,
                         const GetOptions& options) {
  return Transfer(ctx, client, url, dest, progress, options).Run();
}

bool InUse(const std::string& dest) {
  std::string part = dest + ".part";
  UniqueFd fd(open(part.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return false;
  // Closing fd also lets go of a lock just taken.
  return flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

bool IsBusy(const Error& err) { return err.Errno() == EWOULDBLOCK; }

}  // namespace opds::download
