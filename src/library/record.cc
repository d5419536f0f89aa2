#include "library/record.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <unordered_set>

#include "base/fd.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/temp_file.h"
#include "catalog/uri.h"
#include "device/device.h"

namespace opds::library {
namespace {

constexpr std::string_view kVersion = "2";
constexpr std::string_view kOldVersion = "1";
constexpr const char* kRecordName = "downloads.tsv";
constexpr const char* kLockName = "downloads.lock";
constexpr size_t kChunk = 64 << 10;
// How far the record may outgrow the files it names before it is rewritten.
constexpr size_t kSlackLines = 64;
constexpr size_t kMaxFoldersCounted = 16;

// Appends s to out with "%", tab, CR and LF percent-encoded.
void appendEscaped(std::string& out, std::string_view s) {
  size_t plain = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Most bytes are none of the four: one comparison rules them out.
    if (c > '%' || (c != '%' && c != '\t' && c != '\n' && c != '\r')) continue;
    out.append(s.substr(plain, i - plain));
    out += c == '%' ? "%25" : c == '\t' ? "%09" : c == '\n' ? "%0A" : "%0D";
    plain = i + 1;
  }
  out.append(s.substr(plain));
}

std::optional<std::string> unescapeField(std::string_view s) {
  size_t first = s.find('%');
  if (first == std::string_view::npos) return std::string(s);
  std::string out(s.substr(0, first));
  out.reserve(s.size());
  for (size_t i = first; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    std::string_view code = s.substr(i + 1, 2);
    if (code == "25") {
      out += '%';
    } else if (code == "09") {
      out += '\t';
    } else if (code == "0A") {
      out += '\n';
    } else if (code == "0D") {
      out += '\r';
    } else {
      return std::nullopt;
    }
    i += 2;
  }
  return out;
}

std::optional<int64_t> parseCount(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

std::string dirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return std::string(slash == 0 ? "/" : path.substr(0, slash));
}

std::string baseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// `path` under `root`, or nullopt.
std::optional<std::string> under(const std::string& root, const std::string& path) {
  if (root.empty()) return std::nullopt;
  // Cleaned copies only when cleaning changes something: once per book.
  std::string rc, pc;
  std::string_view r = root, p = path;
  if (!IsCleanPath(r)) r = rc = CleanPath(root);
  if (!IsCleanPath(p)) p = pc = CleanPath(path);
  if (r == ".") {
    if (p.empty() || p[0] == '/' || p.substr(0, 3) == "../") return std::nullopt;
    return std::string(p);
  }
  if (p.size() > r.size() && p.substr(0, r.size()) == r && (p[r.size()] == '/' || r == "/")) {
    return std::string(p.substr(r == "/" ? 1 : r.size() + 1));
  }
  return std::nullopt;
}

std::vector<std::string_view> splitQuery(std::string_view q) {
  std::vector<std::string_view> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    out.push_back(q.substr(0, amp));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

// A catalog's address, parsed once for the links of its pages.
struct Base {
  std::string text;
  std::optional<catalog::UriParts> parts;  // views into text
};

std::string relativeLink(const std::optional<catalog::UriParts>& base, std::string_view href);

// Calls line for every complete line of fd from `from` on, streaming; an
// over-long line is skipped and sets *overlong. Returns the offset after
// the last line feed read (a torn last line is left for a later read).
int64_t readLines(int fd, int64_t from, const std::function<void(std::string_view)>& line,
                  bool* overlong) {
  // Not zeroed: a look-up after every append reads one line through it.
  std::unique_ptr<char[]> buf(new char[kChunk]);
  std::string pending;
  bool skipping = false;
  int64_t pos = from, consumed = from;
  for (;;) {
    ssize_t n = pread(fd, buf.get(), kChunk, pos);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pos += n;
    std::string_view chunk(buf.get(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      if (!skipping && pending.size() + piece.size() > kMaxRecordLine) {
        skipping = true;
        *overlong = true;
        pending.clear();
      }
      if (nl == std::string_view::npos) {
        if (!skipping) pending.append(piece);
        break;
      }
      chunk.remove_prefix(nl + 1);
      consumed = pos - static_cast<int64_t>(chunk.size());
      if (!skipping) {
        // A line whole in this chunk is handed on where it lies.
        if (pending.empty()) {
          line(piece);
        } else {
          pending.append(piece);
          line(pending);
        }
      }
      pending.clear();
      skipping = false;
    }
  }
  return consumed;
}

// A file at `path` (relative to root) that exists.
bool fileExists(const std::string& root, const std::string& path) {
  struct stat st {};
  return lstat(JoinPath(root, path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Which files exist, from one listing per folder: a damaged record can hold
// a million lines, and one look-up each would take minutes on the e-reader.
class Existing {
 public:
  explicit Existing(std::string root) : root_(std::move(root)) {}
  bool Has(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "" : path.substr(0, slash);
    auto it = folders_.find(folder);
    if (it == folders_.end()) {
      if (folders_.size() >= kMaxFoldersListed) return fileExists(root_, path);
      it = folders_.emplace(folder, list(folder)).first;
    }
    // A folder that could not be listed to its end is asked file by file.
    if (!it->second) return fileExists(root_, path);
    return it->second->count(path.substr(slash == std::string::npos ? 0 : slash + 1)) > 0;
  }

 private:
  static constexpr size_t kMaxFoldersListed = 64;
  using Names = std::optional<std::unordered_set<std::string>>;
  Names list(const std::string& folder) const {
    std::unordered_set<std::string> names;
    DIR* d = opendir(JoinPath(root_, folder).c_str());
    if (d == nullptr) return errno == ENOENT || errno == ENOTDIR ? Names(names) : std::nullopt;
    errno = 0;
    while (const dirent* e = readdir(d)) {
      if (e->d_type == DT_REG || e->d_type == DT_UNKNOWN) names.insert(e->d_name);
    }
    bool whole = errno == 0;
    closedir(d);
    return whole ? Names(std::move(names)) : std::nullopt;
  }
  std::string root_;
  std::unordered_map<std::string, Names> folders_;
};

// Entries in the folders the record's files lie in: what the library holds
// at most.
size_t filesInFolders(const std::string& root, const Record& r) {
  std::set<std::string> folders;
  r.ForEach([&](const RecordedView& e) {
    if (folders.size() < kMaxFoldersCounted) folders.insert(dirOf(e.path));
  });
  size_t n = 0;
  for (const auto& f : folders) {
    DIR* d = opendir(JoinPath(root, f).c_str());
    if (d == nullptr) continue;
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

// What the process knows of one record file.
struct Loaded {
  bool read = false;
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t offset = 0;  // bytes read so far
  std::string last;    // the bytes just before offset, to tell a replaced file
  timespec mtime{};    // of the file when offset was its size
  timespec ctime{};
  Record record;
  std::optional<std::string> notice;  // not told yet
  // From this process's first append on: the lock, held shared, and the
  // record open for appending. A sync appends a line per book, and opening
  // and locking each time cost more than the write.
  UniqueFd lock;
  UniqueFd out;
  dev_t out_dev = 0;  // the file out is open on
  ino_t out_ino = 0;
  // In a batch (RecordBatch): this process's lines not written yet, which
  // record holds already, since when, and when the file was last found
  // without other runs' lines.
  RecordBatch* batch = nullptr;  // the latest of this process's batches
  std::string held;
  std::chrono::steady_clock::time_point held_since{};
  std::chrono::steady_clock::time_point looked_at{};
  std::optional<Error> held_error;  // a write of held lines that failed, not told yet
};

constexpr int64_t kLastBytes = 64;

std::string bytesBefore(int fd, int64_t offset) {
  int64_t from = std::max<int64_t>(0, offset - kLastBytes);
  std::string out(static_cast<size_t>(offset - from), '\0');
  ssize_t n = pread(fd, out.data(), out.size(), from);
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

std::mutex g_mu;
// Told when a batch starts holding lines, and when a batch ends.
std::condition_variable* g_held = new std::condition_variable;
std::unordered_map<std::string, Loaded>* g_loaded = new std::unordered_map<std::string, Loaded>;

// The record in fd from its start: every line, or (keep_existing) only the
// lines whose files exist, which bounds what a damaged record costs.
Record readAll(int fd, const std::string& root, bool keep_existing, bool* overlong,
               int64_t* offset) {
  Record r;
  Existing existing(root);
  *offset = readLines(
      fd, 0,
      [&](std::string_view line) {
        auto e = Record::ParseLine(line, root);
        if (!e || (keep_existing && !existing.Has(e->path))) return;
        r.Add(*e);
      },
      overlong);
  return r;
}

// The record's lock file, opened (not locked). A run holds it shared from
// its first append to its end, and a rewrite holds it exclusive, so that no
// appended line is lost to a rewrite: a rewrite happens only while no other
// run appends.
UniqueFd openLock(const std::string& path) {
  return UniqueFd(open(JoinPath(dirOf(path), kLockName).c_str(),
                       O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
}

void lockFile(int fd, int how) {
  while (flock(fd, how) != 0 && errno == EINTR) {
  }
}

UniqueFd lockRecord(const std::string& path, int how) {
  UniqueFd fd = openLock(path);
  if (fd.valid()) lockFile(fd.get(), how);
  return fd;
}

// Notes in l that it has read the file open as fd, of status st, up to
// offset.
void noteRead(Loaded& l, int fd, const struct stat& st, int64_t offset) {
  l.read = true;
  l.dev = st.st_dev;
  l.ino = st.st_ino;
  l.offset = offset;
  l.last = bytesBefore(fd, offset);
  l.mtime = st.st_mtim;
  l.ctime = st.st_ctim;
}

// Rewrites the record at `path` with the latest line of every file that
// still exists, under the exclusive lock, reading the file again (another
// process may have appended since). The state afterwards goes into `into`.
// While another run appends (or when the file cannot be written), the file
// stays as it is and only `into` is brought down to the kept lines. Whether
// the file was rewritten.
bool rewrite(const std::string& path, const std::string& root, Loaded& into) {
  UniqueFd own;
  int lock = into.lock.get();
  if (lock >= 0) {
    lockFile(lock, LOCK_UN);
  } else {
    own = openLock(path);
    lock = own.get();
  }
  bool exclusive = lock >= 0 && flock(lock, LOCK_EX | LOCK_NB) == 0;
  struct Restore {
    Loaded& l;
    ~Restore() {
      if (l.lock.valid()) lockFile(l.lock.get(), LOCK_SH);
    }
  } restore{into};

  Record kept;
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  int64_t offset = 0;
  bool regular = fd.valid() && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
  if (regular) {
    bool overlong = false;
    kept = readAll(fd.get(), root, true, &overlong, &offset);
  }
  into.record = std::move(kept);
  into.read = false;
  // Read as far as it was: unless it is replaced, what other runs append
  // is read from there on, also when it cannot be rewritten now.
  if (regular) noteRead(into, fd.get(), st, offset);
  if (!exclusive) return false;
  fd.reset();
  TempFile out;
  std::string text;
  bool ok = out.Create(path, 0644) == 0;
  into.record.ForEach([&](const RecordedView& e) {
    Record::AppendLine(text, e);
    if (text.size() >= kChunk) {
      ok = ok && out.Write(text) == 0;
      text.clear();
    }
  });
  ok = ok && out.Write(text) == 0 && out.Sync() == 0 && out.Close() == 0 && out.RenameTo(path) == 0;
  if (!ok) return false;
  into.out.reset();  // the file it was open on is replaced
  into.read = false;
  UniqueFd now(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (now.valid() && fstat(now.get(), &st) == 0) {
    noteRead(into, now.get(), st, static_cast<int64_t>(st.st_size));
  }
  return true;
}

void damaged(const std::string& path, const std::string& root, Loaded& l, const char* why) {
  if (rewrite(path, root, l)) {
    l.notice = Sprintf(
        "record %s: %s; rewritten from the lines that name books still here, the rest judged by "
        "name and size",
        path, why);
  } else {
    l.notice = Sprintf(
        "record %s: %s; read for the lines that name books still here, the rest judged by name "
        "and size; not rewritten now (another run is writing it, or it cannot be written)",
        path, why);
  }
}

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// st is the file l has read to its end: same file, size and times.
bool unchangedStat(const struct stat& st, const Loaded& l) {
  return l.read && S_ISREG(st.st_mode) && st.st_dev == l.dev && st.st_ino == l.ino &&
         st.st_size == l.offset && sameTime(st.st_mtim, l.mtime) && sameTime(st.st_ctim, l.ctime);
}

// The file at path is the one l has read to its end. One call per
// look-up, where a read would cost four: on the file this process appends
// to while it is still the record (not replaced or removed: it has a
// name), else on the path.
bool unchanged(const std::string& path, const Loaded& l) {
  struct stat st {};
  if (l.out.valid() && fstat(l.out.get(), &st) == 0 && st.st_nlink > 0 && unchangedStat(st, l)) {
    return true;
  }
  return lstat(path.c_str(), &st) == 0 && unchangedStat(st, l);
}

Status flushHeld(const std::string& path, Loaded& l);

// l has read the record to its end, and appends to that same file.
bool followsRead(const Loaded& l) {
  return l.out.valid() && l.read && l.dev == l.out_dev && l.ino == l.out_ino;
}

// Brings l up to date with the record file at path.
void refresh(const std::string& path, const std::string& root, Loaded& l) {
  // A file read again must hold this process's lines.
  if (Status flushed = flushHeld(path, l); !flushed && !l.held_error)
    l.held_error = flushed.error();
  if (unchanged(path, l)) return;
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    int err = errno;
    l.read = false;
    l.record = Record();
    if (err == ELOOP) damaged(path, root, l, "a link, not followed");
    return;
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return;
  if (!S_ISREG(st.st_mode)) {
    l.read = false;
    l.record = Record();
    if (!l.notice) {
      l.notice = Sprintf("record %s: not a regular file; books are judged by name and size", path);
    }
    return;
  }
  bool overlong = false;
  // The same file grown, not another one that took its inode number.
  if (l.read && l.dev == st.st_dev && l.ino == st.st_ino && st.st_size >= l.offset &&
      bytesBefore(fd.get(), l.offset) == l.last) {
    if (st.st_size == l.offset) {
      l.mtime = st.st_mtim;
      l.ctime = st.st_ctim;
      return;
    }
    l.offset = readLines(
        fd.get(), l.offset,
        [&](std::string_view line) {
          if (auto e = Record::ParseLine(line, root)) l.record.Add(*e);
        },
        &overlong);
    l.last = bytesBefore(fd.get(), l.offset);
    l.mtime = st.st_mtim;
    l.ctime = st.st_ctim;
    return;
  }
  if (st.st_size > kMaxRecordBytes) {
    // Read only through the rewrite, which keeps no more than the library.
    fd.reset();
    damaged(path, root, l, Sprintf("larger than %d MB", kMaxRecordBytes >> 20).c_str());
    return;
  }
  int64_t offset = 0;
  l.record = readAll(fd.get(), root, false, &overlong, &offset);
  noteRead(l, fd.get(), st, offset);
  fd.reset();
  if (overlong) {
    damaged(path, root, l, Sprintf("a line longer than %d KB", kMaxRecordLine >> 10).c_str());
  } else if (l.record.lines() > 2 * l.record.size() + kSlackLines ||
             l.record.size() > 2 * filesInFolders(root, l.record) + kSlackLines) {
    rewrite(path, root, l);
  }
}

Loaded& loadedFor(device::Device& dev, std::string* path) {
  *path = recordPath(dev);
  Loaded& l = (*g_loaded)[*path];
  if (!path->empty()) refresh(*path, dev.LibraryRoot(), l);
  return l;
}

}  // namespace

std::string RelativeLink(std::string_view base, std::string_view href) {
  // A fetch asks for the same link twice: to look the book up, then to
  // record it.
  thread_local struct { std::string href, rel; } last;
  thread_local Base parsed;
  if (base != parsed.text) {
    parsed.text = base;
    parsed.parts = catalog::ParseUriReference(parsed.text);
    last.href.clear();
  }
  if (!last.href.empty() && href == last.href) return last.rel;
  std::string rel = relativeLink(parsed.parts, href);
  last.href = href;
  last.rel = rel;
  return rel;
}

namespace {

std::string relativeLink(const std::optional<catalog::UriParts>& b, std::string_view href) {
  auto h = catalog::ParseUriReference(href);
  if (!b || !h || !b->has_scheme || !h->has_scheme || !b->has_authority || !h->has_authority) {
    return "";
  }
  if (!EqualFold(b->scheme, h->scheme) || !EqualFold(b->authority, h->authority)) {
    return "";
  }
  // Folders of the catalog's path, and the link's path.
  std::string_view bp = b->path, hp = h->path;
  std::string_view bdir =
      bp.substr(0, bp.rfind('/') == std::string_view::npos ? 0 : bp.rfind('/') + 1);
  size_t common = 0;
  for (size_t i = 0; i < bdir.size() && i < hp.size() && bdir[i] == hp[i]; ++i) {
    if (bdir[i] == '/') common = i + 1;
  }
  std::string rel;
  for (size_t i = common; i < bdir.size(); ++i) {
    if (bdir[i] == '/') rel += "../";
  }
  rel.append(hp.substr(common));
  if (h->has_query) {
    std::vector<std::string_view> shared =
        b->has_query ? splitQuery(b->query) : std::vector<std::string_view>{};
    std::string q;
    for (std::string_view p : splitQuery(h->query)) {
      if (std::find(shared.begin(), shared.end(), p) != shared.end()) continue;
      if (!q.empty()) q += '&';
      q.append(p);
    }
    if (!q.empty()) rel += "?" + q;
  }
  return rel;
}

}  // namespace

Record::Key::Key(std::string_view first, std::string_view second, std::string_view third)
    : a(first), b(second), c(third) {
  std::hash<std::string_view> h;
  constexpr auto kMix = static_cast<size_t>(0x9e3779b97f4a7c15ULL);  // cut to 32 bits on the reader
  size_t full = h(a);
  for (std::string_view part : {b, c}) {
    if (!part.empty()) full ^= h(part) + kMix + (full << 6) + (full >> 2);
  }
  hash = static_cast<uint32_t>(full);
}

bool Record::matches(const Slot& s, Field field, const Key& key) {
  switch (field) {
    case Field::kPath:
      return s.field(kPath) == key.a;
    case Field::kEntry:
      return s.field(kCatalog) == key.a && s.field(kId) == key.b && s.field(kFormat) == key.c;
    case Field::kHref:
      return s.field(kHref) == key.a;
    case Field::kRel:
      return s.field(kCatalog) == key.a && s.field(kRel) == key.b;
  }
  return false;
}

RecordedView Record::Slot::view() const {
  RecordedView v;
  v.catalog = field(kCatalog);
  v.id = field(kId);
  v.format = field(kFormat);
  v.href = field(kHref);
  v.rel = field(kRel);
  v.length = length;
  v.size = size;
  v.path = field(kPath);
  return v;
}

void Record::Index::insert(const Key& key, uint32_t at) {
  if ((used_ + 1) * 2 > cells_.size()) grow();
  size_t mask = cells_.size() - 1;
  size_t i = key.hash & mask;
  while (cells_[i].at != 0) i = (i + 1) & mask;
  cells_[i] = {key.hash, at + 1};
  ++used_;
}

void Record::Index::grow() {
  std::vector<Cell> old(std::max<size_t>(16, cells_.size() * 2));
  old.swap(cells_);
  size_t mask = cells_.size() - 1;
  for (const Cell& c : old) {
    if (c.at == 0) continue;
    size_t i = c.hash & mask;
    while (cells_[i].at != 0) i = (i + 1) & mask;
    cells_[i] = c;
  }
}

void Record::Index::erase(const Key& key, uint32_t at) {
  if (cells_.empty()) return;
  size_t mask = cells_.size() - 1;
  size_t i = key.hash & mask;
  while (cells_[i].at != at + 1) {
    if (cells_[i].at == 0) return;
    i = (i + 1) & mask;
  }
  // Shift later cells of the run back over the hole, each as far as its
  // home allows, so that every look-up still finds its run unbroken.
  for (size_t j = (i + 1) & mask; cells_[j].at != 0; j = (j + 1) & mask) {
    size_t home = cells_[j].hash & mask;
    bool movable = i <= j ? (home <= i || home > j) : (home <= i && home > j);
    if (movable) {
      cells_[i] = cells_[j];
      i = j;
    }
  }
  cells_[i] = {};
  --used_;
}

template <class Fn>
void Record::Index::probe(const Table& table, const Key& key, Fn fn) const {
  if (cells_.empty()) return;
  size_t mask = cells_.size() - 1;
  for (size_t i = key.hash & mask; cells_[i].at != 0; i = (i + 1) & mask) {
    if (cells_[i].hash != key.hash) continue;
    const Slot& s = table[cells_[i].at - 1];
    if (matches(s, field_, key) && fn(s)) return;
  }
}

void Record::Index::find(const Table& table, const Key& key, std::vector<const Slot*>& out) const {
  probe(table, key, [&out](const Slot& s) {
    out.push_back(&s);
    return false;
  });
}

const Record::Slot* Record::Index::first(const Table& table, const Key& key) const {
  const Slot* found = nullptr;
  probe(table, key, [&found](const Slot& s) {
    found = &s;
    return true;
  });
  return found;
}

Record::LineKeys::LineKeys(const RecordedView& e)
    : href(e.href),
      rel(e.catalog, e.rel),
      entry(e.catalog, e.id, e.format),
      has_rel(!e.rel.empty()),
      has_entry(!e.id.empty()) {}

void Record::Index::prefetch(const Key& key) const {
  if (!cells_.empty()) __builtin_prefetch(&cells_[key.hash & (cells_.size() - 1)]);
}

void Record::index(uint32_t at, const LineKeys& k) {
  by_href_.insert(k.href, at);
  if (k.has_rel) by_rel_.insert(k.rel, at);
  if (k.has_entry) by_entry_.insert(k.entry, at);
}

void Record::unindex(uint32_t at) {
  const LineKeys k(table_[at].view());
  by_href_.erase(k.href, at);
  if (k.has_rel) by_rel_.erase(k.rel, at);
  if (k.has_entry) by_entry_.erase(k.entry, at);
}

char* Record::TextBlocks::keep(size_t n) {
  if (n > left_) {
    // Blocks grow with the record up to a size that costs a small record
    // little and a large one an allocation per few hundred books.
    constexpr size_t kSmallest = 4 << 10, kLargest = 64 << 10;
    size_t want = blocks_.empty() ? kSmallest : std::min(kLargest, 2 * blocks_.size() * kSmallest);
    want = std::max(want, n);
    blocks_.emplace_back(new char[want]);
    free_ = blocks_.back().get();
    left_ = want;
  }
  char* at = free_;
  free_ += n;
  left_ -= n;
  return at;
}

void Record::Add(const RecordedView& e) {
  ++lines_;
  // The text of every line is kept, a later one for a file as well: what
  // an earlier line leaves unused goes with the record's next rewrite.
  const std::string_view texts[kTexts] = {e.catalog, e.id, e.format, e.href, e.rel, e.path};
  size_t total = 0;
  Slot line;
  for (int t = 0; t < kTexts; ++t) {
    total += texts[t].size();
    line.end[t] = static_cast<uint32_t>(total);
  }
  char* text = text_.keep(total);
  for (std::string_view t : texts) text = std::copy(t.begin(), t.end(), text);
  line.text = text - total;
  line.length = e.length;
  line.size = e.size;
  line.seq = lines_;
  // The path index keeps the slot: its key reads the same in a later line.
  uint32_t at = 0;
  const Key path(e.path);  // its hash is all the insert below reads
  const LineKeys keys(e);
  // The line's cell in each index lies in memory the last download left
  // cold: the four reads overlap rather than follow one another.
  by_path_.prefetch(path);
  by_href_.prefetch(keys.href);
  if (keys.has_rel) by_rel_.prefetch(keys.rel);
  if (keys.has_entry) by_entry_.prefetch(keys.entry);
  if (const Slot* known = by_path_.first(table_, path); known != nullptr) {
    // A later line for the file: the earlier one leaves every index, so
    // that a look-up by its entry or link no longer lands on this file.
    at = static_cast<uint32_t>(known - table_.data());
    unindex(at);
    table_[at] = line;
  } else {
    at = static_cast<uint32_t>(table_.size());
    table_.push_back(line);
    by_path_.insert(path, at);
  }
  index(at, keys);
}

std::optional<RecordedView> Record::Find(std::string_view path) const {
  const Slot* s = by_path_.first(table_, Key(path));
  if (s == nullptr) return std::nullopt;
  return s->view();
}

void Record::newest(const Table& table, const Index& index, const Key& key,
                    std::vector<const Slot*>& out) {
  std::vector<const Slot*> found;
  index.find(table, key, found);
  std::sort(found.begin(), found.end(),
            [](const Slot* x, const Slot* y) { return x->seq > y->seq; });
  for (const Slot* s : found) {
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  }
}

std::vector<RecordedView> Record::views(const std::vector<const Slot*>& slots) {
  std::vector<RecordedView> out;
  out.reserve(slots.size());
  for (const Slot* s : slots) out.push_back(s->view());
  return out;
}

std::vector<RecordedView> Record::ByEntry(std::string_view catalog, std::string_view id,
                                          std::string_view format) const {
  std::vector<const Slot*> found;
  newest(table_, by_entry_, Key(catalog, id, format), found);
  return views(found);
}

std::vector<RecordedView> Record::ByLink(std::string_view catalog, std::string_view href,
                                         std::string_view rel) const {
  std::vector<const Slot*> found;
  const Key by_href(href), by_rel(catalog, rel);
  by_href_.prefetch(by_href);
  if (!rel.empty()) by_rel_.prefetch(by_rel);
  newest(table_, by_href_, by_href, found);
  if (!rel.empty()) newest(table_, by_rel_, by_rel, found);
  return views(found);
}

void Record::ForEach(const std::function<void(const RecordedView&)>& fn) const {
  for (const Slot& s : table_) fn(s.view());
}

std::string Record::Line(const RecordedView& e) {
  std::string out;
  AppendLine(out, e);
  return out;
}

void Record::AppendLine(std::string& out, const RecordedView& e) {
  // Written once per book: built by appends rather than formatted.
  out.reserve(out.size() + kVersion.size() + e.catalog.size() + e.id.size() + e.format.size() +
              e.href.size() + e.rel.size() + e.path.size() + 48);
  out.append(kVersion);
  for (std::string_view field : {e.catalog, e.id, e.format, e.href, e.rel}) {
    out += '\t';
    appendEscaped(out, field);
  }
  for (int64_t n : {e.length, e.size}) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
    out += '\t';
    out.append(digits, end);
  }
  out += '\t';
  appendEscaped(out, e.path);
  out += '\n';
}

std::optional<Recorded> Record::ParseLine(std::string_view line, const std::string& root) {
  // Read for every line of the record: no allocation for the fields.
  std::array<std::string_view, 10> fields;
  size_t count = 0;
  size_t start = 0;
  for (size_t tab; (tab = line.find('\t', start)) != std::string_view::npos; start = tab + 1) {
    fields[count++] = line.substr(start, tab - start);
    if (count > 9) return std::nullopt;
  }
  fields[count++] = line.substr(start);
  if (count == 6 && fields[0] == kOldVersion) {
    // Written before entries and catalogs were recorded: the folder as
    // Device::Dir gave it then.
    auto folder = unescapeField(fields[1]);
    auto name = unescapeField(fields[2]);
    auto href = unescapeField(fields[3]);
    auto length = parseCount(fields[4]);
    auto size = parseCount(fields[5]);
    if (!folder || !name || !href || !length || !size || folder->empty() || name->empty() ||
        href->empty() || name->find('/') != std::string::npos) {
      return std::nullopt;
    }
    std::string full = JoinPath(*folder, *name);
    std::string path = under(root, full).value_or(JoinPath(baseOf(CleanPath(*folder)), *name));
    size_t dot = name->rfind('.');
    std::string format = dot == std::string::npos ? "" : name->substr(dot + 1);
    return Recorded{"", "", format, *href, "", *length, *size, path};
  }
  if (count != 9 || fields[0] != kVersion) return std::nullopt;
  auto catalog = unescapeField(fields[1]);
  auto id = unescapeField(fields[2]);
  auto format = unescapeField(fields[3]);
  auto href = unescapeField(fields[4]);
  auto rel = unescapeField(fields[5]);
  auto length = parseCount(fields[6]);
  auto size = parseCount(fields[7]);
  auto path = unescapeField(fields[8]);
  if (!catalog || !id || !format || !href || !rel || !length || !size || !path || format->empty() ||
      href->empty() || path->empty()) {
    return std::nullopt;
  }
  return Recorded{std::move(*catalog),
                  std::move(*id),
                  std::move(*format),
                  std::move(*href),
                  std::move(*rel),
                  *length,
                  *size,
                  std::move(*path)};
}

namespace {

// Record files this process keeps open for appending, oldest first: a
// handful, so that a process that syncs into many libraries (the tests)
// does not run out of files.
std::vector<Loaded*>* g_open = new std::vector<Loaded*>;
constexpr size_t kMaxOpen = 4;

void closeAppend(Loaded& l) {
  l.out.reset();
  l.lock.reset();
  g_open->erase(std::remove(g_open->begin(), g_open->end(), &l), g_open->end());
}

// Opens the record at path for appending, holding the lock shared from
// now to the end of the run.
Status openAppend(const std::string& path, Loaded& l) {
  for (int attempt = 0;; ++attempt) {
    if (!l.lock.valid()) {
      if (std::find(g_open->begin(), g_open->end(), &l) == g_open->end()) {
        if (g_open->size() >= kMaxOpen) closeAppend(*g_open->front());
        g_open->push_back(&l);
      }
      if (Status made = MkdirAll(dirOf(path), 0755); !made) {
        return Unexpected(Errorf("record %s: %w", path, made.error()));
      }
      l.lock = lockRecord(path, LOCK_SH);
    }
    l.out.reset(open(path.c_str(),
                     O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (l.out.valid()) break;
    int err = errno;
    if (err != ENOENT || attempt > 0) {
      return Unexpected(Errorf("record %s: %w", path, ErrnoError(err)));
    }
    // The state folder went away, lock file and all: start over.
    closeAppend(l);
  }
  struct stat st {};
  if (fstat(l.out.get(), &st) != 0) {
    int err = errno;
    l.out.reset();
    return Unexpected(Errorf("record %s: %w", path, ErrnoError(err)));
  }
  if (!S_ISREG(st.st_mode)) {
    l.out.reset();
    return Unexpected(Errorf("record %s: not a regular file", path));
  }
  l.out_dev = st.st_dev;
  l.out_ino = st.st_ino;
  return Ok();
}

// Writes line at the end of l.out whole, or fails.
Status writeLine(const std::string& path, Loaded& l, const std::string& line) {
  // One write, so that a line is whole or (cut by a power loss) unreadable.
  ssize_t n = write(l.out.get(), line.data(), line.size());
  if (n >= 0 && static_cast<size_t>(n) == line.size()) return Ok();
  int err = n < 0 ? errno : 0;
  l.out.reset();
  if (err != 0) return Unexpected(Errorf("record %s: %w", path, ErrnoError(err)));
  return Unexpected(Errorf("record %s: short write", path));
}

// Appends line to the record after making sure it starts a line: a torn
// earlier line would swallow it.
Status appendChecked(const std::string& path, Loaded& l, const std::string& line) {
  struct stat st {};
  if (!l.out.valid() || fstat(l.out.get(), &st) != 0 || st.st_nlink == 0) {
    if (Status opened = openAppend(path, l); !opened) return opened;
    if (fstat(l.out.get(), &st) != 0) st = {};
  }
  char last = '\n';
  if (st.st_size > 0 && pread(l.out.get(), &last, 1, st.st_size - 1) == 1 && last != '\n') {
    return writeLine(path, l, "\n" + line);
  }
  return writeLine(path, l, line);
}

// Writes lines (this process's, whole lines) at the end of the record at
// path. While this process has read the record to its end, they are
// written at once and then checked: when the record grew by these lines
// alone, l's place moves past them; when other runs appended meanwhile,
// what they wrote is looked at for a torn line that swallowed the first of
// them, and the next look-up reads what they wrote (and these lines again).
// The caller has put the lines' entries into l.record, or (kept false)
// leaves them to that read.
Status writeKept(const std::string& path, Loaded& l, const std::string& lines, bool* kept) {
  *kept = false;
  if (!followsRead(l)) return appendChecked(path, l, lines);
  const int64_t from = l.offset;
  if (Status written = writeLine(path, l, lines); !written) return written;
  struct stat after {};
  if (fstat(l.out.get(), &after) != 0) return Ok();  // the next look-up reads it
  const int64_t n = static_cast<int64_t>(lines.size());
  // Replaced or removed behind this process's back: append to what the
  // name holds now.
  if (after.st_nlink == 0) return appendChecked(path, l, lines);
  if (after.st_size == from + n) {
    *kept = true;
    l.offset = static_cast<int64_t>(after.st_size);
    l.last.append(lines);
    if (l.last.size() > static_cast<size_t>(kLastBytes)) {
      l.last.erase(0, l.last.size() - static_cast<size_t>(kLastBytes));
    }
    l.mtime = after.st_mtim;
    l.ctime = after.st_ctim;
    return Ok();
  }
  // Other runs appended since this process last read: the lines stand if
  // they start a line of what was appended.
  int64_t span = static_cast<int64_t>(after.st_size) - from;
  if (span > n && span <= static_cast<int64_t>(kChunk)) {
    std::string tail(static_cast<size_t>(span), '\0');
    if (pread(l.out.get(), tail.data(), tail.size(), from) == span) {
      for (size_t at = tail.find(lines); at != std::string::npos; at = tail.find(lines, at + 1)) {
        if (at == 0 || tail[at - 1] == '\n') return Ok();
      }
    }
  }
  return appendChecked(path, l, lines);
}

// Writes the lines a batch holds.
Status flushHeld(const std::string& path, Loaded& l) {
  if (l.held.empty()) return Ok();
  std::string lines;
  lines.swap(l.held);
  bool kept = false;
  Status written = writeKept(path, l, lines, &kept);
  // The buffer takes the next lines held: a sync of many books holds some
  // every few milliseconds.
  lines.clear();
  l.held.swap(lines);
  return written;
}

// Appends entry's line to the record at path, and takes it into l when it
// is known to follow what l has read: the next look-up then costs one call
// instead of a read. In a batch, the line is taken into l at once and held,
// to be written with the lines that follow within the batch's hold; a sync
// of small books then pays a write now and then instead of a write and a
// call per book.
Status appendKept(const std::string& path, Loaded& l, const RecordedView& entry) {
  if (followsRead(l) && l.batch != nullptr && l.batch->startWriter()) {
    const auto now = std::chrono::steady_clock::now();
    if (l.held.empty()) {
      l.held_since = now;
      g_held->notify_all();
    }
    Record::AppendLine(l.held, entry);
    l.record.Add(entry);
    if (now - l.held_since < l.batch->hold()) return Ok();
    return flushHeld(path, l);
  }
  // Lines keep their order in the file.
  if (Status flushed = flushHeld(path, l); !flushed) return flushed;
  bool kept = false;
  Status written = writeKept(path, l, Record::Line(entry), &kept);
  if (kept) l.record.Add(entry);
  return written;
}

}  // namespace

Status appendRecord(const std::string& path, const Recorded& entry) {
  if (Status made = MkdirAll(dirOf(path), 0755); !made) {
    return Unexpected(Errorf("record %s: %w", path, made.error()));
  }
  UniqueFd lock = lockRecord(path, LOCK_SH);
  UniqueFd fd(
      open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (!fd.valid()) return Unexpected(Errorf("record %s: %w", path, ErrnoError(errno)));
  struct stat st {};
  if (fstat(fd.get(), &st) != 0)
    return Unexpected(Errorf("record %s: %w", path, ErrnoError(errno)));
  if (!S_ISREG(st.st_mode)) return Unexpected(Errorf("record %s: not a regular file", path));
  std::string line = Record::Line(entry);
  // A torn earlier line would swallow this one: start on a fresh line.
  if (st.st_size > 0) {
    char last = 0;
    if (pread(fd.get(), &last, 1, st.st_size - 1) == 1 && last != '\n') line.insert(0, 1, '\n');
  }
  // One write, so that a line is whole or (cut by a power loss) unreadable.
  ssize_t n = write(fd.get(), line.data(), line.size());
  int err = n < 0 ? errno : 0;
  if (int closed = fd.Close(); closed != 0 && err == 0) err = closed;
  if (err != 0) return Unexpected(Errorf("record %s: %w", path, ErrnoError(err)));
  if (static_cast<size_t>(n) != line.size()) {
    return Unexpected(Errorf("record %s: short write", path));
  }
  return Ok();
}

std::string recordPath(device::Device& dev) {
  std::string dir = dev.StateDir();
  if (dir.empty()) return "";
  return JoinPath(dir, kRecordName);
}

std::string libraryRelative(const std::string& root, const std::string& path) {
  if (auto u = under(root, path)) return std::move(*u);
  return CleanPath(path);
}

void withDeviceRecord(device::Device& dev, const std::function<void(const Record&)>& fn) {
  std::lock_guard lock(g_mu);
  std::string path;
  Loaded& l = loadedFor(dev, &path);
  fn(l.record);
}

void lookUpDeviceRecord(device::Device& dev,
                        const std::function<bool(const Record&, RecordPass)>& fn) {
  std::lock_guard lock(g_mu);
  std::string path = recordPath(dev);
  Loaded& l = (*g_loaded)[path];
  if (!path.empty()) {
    if (l.read) {
      if (fn(l.record, RecordPass::kAsRead)) return;
      // The call a refresh would start with; in a batch, once in a while.
      const auto now = std::chrono::steady_clock::now();
      if ((l.batch != nullptr && now - l.looked_at < l.batch->hold()) || unchanged(path, l)) {
        l.looked_at = now;
        fn(l.record, RecordPass::kUnchanged);
        return;
      }
    }
    refresh(path, dev.LibraryRoot(), l);
    l.looked_at = std::chrono::steady_clock::now();
  }
  fn(l.record, RecordPass::kCurrent);
}

std::optional<std::string> recordNotice(device::Device& dev) {
  std::lock_guard lock(g_mu);
  std::string path;
  Loaded& l = loadedFor(dev, &path);
  std::optional<std::string> notice = std::move(l.notice);
  l.notice.reset();
  return notice;
}

Status recordDownload(device::Device& dev, const CatalogRef& catalog, const catalog::Entry& entry,
                      const catalog::Link& link, const std::string& format, const std::string& dest,
                      std::optional<int64_t> size, std::optional<std::string_view> rel) {
  std::string path = recordPath(dev);
  if (path.empty()) return Ok();
  if (!size) {
    struct stat st {};
    if (stat(dest.c_str(), &st) != 0) {
      return Unexpected(Errorf("record %s: %w", dest, ErrnoError(errno)));
    }
    size = static_cast<int64_t>(st.st_size);
  }
  std::string worked_out;  // the link as the record keeps it, unless given
  if (!rel) {
    worked_out = RelativeLink(catalog.url, link.Href);
    rel = worked_out;
  }
  const std::string file = libraryRelative(dev.LibraryRoot(), dest);
  RecordedView e;  // the record keeps its own copy
  e.catalog = catalog.name;
  e.id = TrimSpace(entry.ID);
  e.format = format;
  e.href = link.Href;
  e.rel = *rel;
  e.length = link.Length;
  e.size = *size;
  e.path = file;
  std::lock_guard lock(g_mu);
  return appendKept(path, (*g_loaded)[path], e);
}

RecordBatch::RecordBatch(device::Device& dev, std::chrono::milliseconds hold)
    : path_(recordPath(dev)), hold_(hold) {
  if (path_.empty()) return;
  std::lock_guard lock(g_mu);
  Loaded& l = (*g_loaded)[path_];
  outer_ = l.batch;
  l.batch = this;
}

RecordBatch::~RecordBatch() { (void)Finish(); }

bool RecordBatch::startWriter() {
  if (writer_.joinable()) return true;
  if (no_writer_) return false;
  // Lines held are written when their time is up also when no other line
  // follows: the next book may take an hour. Started with the first line
  // held, so that a sync that finds every book present pays nothing.
  try {
    writer_ = std::thread([this] { writeHeld(); });
  } catch (const std::system_error&) {
    no_writer_ = true;  // every line is written at once
    return false;
  }
  return true;
}

void RecordBatch::writeHeld() {
  std::unique_lock lock(g_mu);
  Loaded& l = (*g_loaded)[path_];
  while (!ending_) {
    if (l.held.empty()) {
      g_held->wait(lock);
      continue;
    }
    const auto due = l.held_since + hold_;
    if (std::chrono::steady_clock::now() < due) {
      g_held->wait_until(lock, due);
      continue;
    }
    if (Status written = flushHeld(path_, l); !written && !l.held_error) {
      l.held_error = written.error();
    }
  }
}

Status RecordBatch::Finish() {
  if (path_.empty() || finished_) return Ok();
  finished_ = true;
  std::thread writer;
  {
    std::lock_guard lock(g_mu);
    ending_ = true;
    no_writer_ = true;  // from now on, lines are written at once
    writer = std::move(writer_);
  }
  g_held->notify_all();
  if (writer.joinable()) writer.join();
  std::lock_guard lock(g_mu);
  Loaded& l = (*g_loaded)[path_];
  l.batch = outer_;
  Status flushed = flushHeld(path_, l);
  if (l.held_error) {
    Error err = std::move(*l.held_error);
    l.held_error.reset();
    return Unexpected(std::move(err));
  }
  return flushed;
}

}  // namespace opds::library
