#include "library/record.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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

std::string escapeField(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '%':
        out += "%25";
        break;
      case '\t':
        out += "%09";
        break;
      case '\n':
        out += "%0A";
        break;
      case '\r':
        out += "%0D";
        break;
      default:
        out += c;
    }
  }
  return out;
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

std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// `path` under `root`, or nullopt.
std::optional<std::string> under(const std::string& root, const std::string& path) {
  if (root.empty()) return std::nullopt;
  std::string r = CleanPath(root), p = CleanPath(path);
  if (r == ".")
    return p.empty() || p[0] == '/' || p.rfind("../", 0) == 0 ? std::nullopt : std::optional(p);
  if (p.size() > r.size() && p.compare(0, r.size(), r) == 0 && (p[r.size()] == '/' || r == "/")) {
    return p.substr(r == "/" ? 1 : r.size() + 1);
  }
  return std::nullopt;
}

std::string key(std::string_view a, std::string_view b, std::string_view c = "") {
  std::string k;
  k.reserve(a.size() + b.size() + c.size() + 2);
  k.append(a).append(1, '\t').append(b).append(1, '\t').append(c);
  return k;
}

void addPath(std::unordered_map<std::string, std::vector<std::string>>& index, const std::string& k,
             const std::string& path) {
  auto& paths = index[k];
  auto it = std::find(paths.begin(), paths.end(), path);
  if (it != paths.end()) paths.erase(it);
  paths.push_back(path);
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
      if (!skipping) pending.append(piece);
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      consumed = pos - static_cast<int64_t>(chunk.size());
      if (!skipping) line(pending);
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
  r.ForEach([&](const Recorded& e) {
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
        r.Add(std::move(*e));
      },
      overlong);
  return r;
}

// Holds the record's lock file: shared while appending, exclusive while
// rewriting, so that no appended line is lost to a rewrite.
UniqueFd lockRecord(const std::string& path, int how) {
  UniqueFd fd(open(JoinPath(dirOf(path), kLockName).c_str(),
                   O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.valid()) {
    while (flock(fd.get(), how) != 0 && errno == EINTR) {
    }
  }
  return fd;
}

// Rewrites the record at `path` with the latest line of every file that
// still exists, under the exclusive lock, reading the file again (another
// process may have appended since). The state afterwards goes into `into`.
void rewrite(const std::string& path, const std::string& root, Loaded& into) {
  UniqueFd lock = lockRecord(path, LOCK_EX);
  Record kept;
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (fd.valid() && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    bool overlong = false;
    int64_t offset = 0;
    kept = readAll(fd.get(), root, true, &overlong, &offset);
  }
  fd.reset();
  TempFile out;
  std::string text;
  bool ok = out.Create(path, 0644) == 0;
  kept.ForEach([&](const Recorded& e) {
    text += Record::Line(e);
    if (text.size() >= kChunk) {
      ok = ok && out.Write(text) == 0;
      text.clear();
    }
  });
  ok = ok && out.Write(text) == 0 && out.Sync() == 0 && out.Close() == 0 && out.RenameTo(path) == 0;
  into.record = std::move(kept);
  into.read = false;
  if (!ok) return;  // read again in full next time
  UniqueFd now(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (now.valid() && fstat(now.get(), &st) == 0) {
    into.read = true;
    into.dev = st.st_dev;
    into.ino = st.st_ino;
    into.offset = static_cast<int64_t>(st.st_size);
    into.last = bytesBefore(now.get(), into.offset);
    into.mtime = st.st_mtim;
    into.ctime = st.st_ctim;
  }
}

void damaged(const std::string& path, const std::string& root, Loaded& l, const char* why) {
  l.notice = Sprintf(
      "record %s: %s; rewritten from the lines that name books still here, the rest judged by "
      "name and size",
      path, why);
  rewrite(path, root, l);
}

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The file at path is the one l has read to its end: same file, size and
// times. One lstat per look-up, where a read would cost four calls.
bool unchanged(const std::string& path, const Loaded& l) {
  struct stat st {};
  return l.read && lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == l.dev &&
         st.st_ino == l.ino && st.st_size == l.offset && sameTime(st.st_mtim, l.mtime) &&
         sameTime(st.st_ctim, l.ctime);
}

// Brings l up to date with the record file at path.
void refresh(const std::string& path, const std::string& root, Loaded& l) {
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
          if (auto e = Record::ParseLine(line, root)) l.record.Add(std::move(*e));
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
  l.record = readAll(fd.get(), root, false, &overlong, &l.offset);
  l.last = bytesBefore(fd.get(), l.offset);
  l.read = true;
  l.dev = st.st_dev;
  l.ino = st.st_ino;
  l.mtime = st.st_mtim;
  l.ctime = st.st_ctim;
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
  auto b = catalog::ParseUriReference(base);
  auto h = catalog::ParseUriReference(href);
  if (!b || !h || !b->has_scheme || !h->has_scheme || !b->has_authority || !h->has_authority) {
    return "";
  }
  if (AsciiLower(b->scheme) != AsciiLower(h->scheme) ||
      AsciiLower(b->authority) != AsciiLower(h->authority)) {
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

void Record::Add(Recorded e) {
  ++lines_;
  std::string path = e.path;
  addPath(by_href_, e.href, path);
  if (!e.rel.empty()) addPath(by_rel_, key(e.catalog, e.rel), path);
  if (!e.id.empty()) addPath(by_entry_, key(e.catalog, e.id, e.format), path);
  by_path_.insert_or_assign(std::move(path), std::move(e));
}

const Recorded* Record::Find(const std::string& path) const {
  auto it = by_path_.find(path);
  return it == by_path_.end() ? nullptr : &it->second;
}

std::vector<const Recorded*> Record::Latest(const std::vector<std::string>* paths) const {
  std::vector<const Recorded*> out;
  if (paths == nullptr) return out;
  for (auto it = paths->rbegin(); it != paths->rend(); ++it) {
    if (const Recorded* e = Find(*it)) out.push_back(e);
  }
  return out;
}

std::vector<const Recorded*> Record::ByEntry(const std::string& catalog, const std::string& id,
                                             const std::string& format) const {
  auto it = by_entry_.find(key(catalog, id, format));
  return Latest(it == by_entry_.end() ? nullptr : &it->second);
}

std::vector<const Recorded*> Record::ByLink(const std::string& catalog, const std::string& href,
                                            const std::string& rel) const {
  auto it = by_href_.find(href);
  std::vector<const Recorded*> out = Latest(it == by_href_.end() ? nullptr : &it->second);
  if (!rel.empty()) {
    auto r = by_rel_.find(key(catalog, rel));
    for (const Recorded* e : Latest(r == by_rel_.end() ? nullptr : &r->second)) {
      if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
    }
  }
  return out;
}

void Record::ForEach(const std::function<void(const Recorded&)>& fn) const {
  for (const auto& [path, e] : by_path_) fn(e);
}

std::string Record::Line(const Recorded& e) {
  return Sprintf("%s\t%s\t%s\t%s\t%s\t%s\t%d\t%d\t%s\n", kVersion, escapeField(e.catalog),
                 escapeField(e.id), escapeField(e.format), escapeField(e.href), escapeField(e.rel),
                 e.length, e.size, escapeField(e.path));
}

std::optional<Recorded> Record::ParseLine(std::string_view line, const std::string& root) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (size_t tab; (tab = line.find('\t', start)) != std::string_view::npos; start = tab + 1) {
    fields.push_back(line.substr(start, tab - start));
    if (fields.size() > 9) return std::nullopt;
  }
  fields.push_back(line.substr(start));
  if (fields.size() == 6 && fields[0] == kOldVersion) {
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
  if (fields.size() != 9 || fields[0] != kVersion) return std::nullopt;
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
    if (pread(fd.get(), &last, 1, st.st_size - 1) == 1 && last != '\n') line = "\n" + line;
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
  return under(root, path).value_or(CleanPath(path));
}

void withDeviceRecord(device::Device& dev, const std::function<void(const Record&)>& fn) {
  std::lock_guard lock(g_mu);
  std::string path;
  Loaded& l = loadedFor(dev, &path);
  fn(l.record);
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
                      const catalog::Link& link, const std::string& format,
                      const std::string& dest) {
  std::string path = recordPath(dev);
  if (path.empty()) return Ok();
  struct stat st {};
  if (stat(dest.c_str(), &st) != 0) {
    return Unexpected(Errorf("record %s: %w", dest, ErrnoError(errno)));
  }
  Recorded e{catalog.name,
             std::string(TrimSpace(entry.ID)),
             format,
             link.Href,
             RelativeLink(catalog.url, link.Href),
             link.Length,
             static_cast<int64_t>(st.st_size),
             libraryRelative(dev.LibraryRoot(), dest)};
  return appendRecord(path, e);
}

}  // namespace opds::library
