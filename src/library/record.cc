#include "library/record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "device/device.h"

namespace opds::library {
namespace {

constexpr std::string_view kVersion = "1";
constexpr const char* kRecordName = "downloads.tsv";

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
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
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

}  // namespace

std::string Record::Line(const Recorded& e) {
  return Sprintf("%s\t%s\t%s\t%s\t%d\t%d\n", kVersion, escapeField(e.folder), escapeField(e.name),
                 escapeField(e.href), e.length, e.size);
}

std::optional<Recorded> Record::ParseLine(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (size_t tab; (tab = line.find('\t', start)) != std::string_view::npos; start = tab + 1) {
    fields.push_back(line.substr(start, tab - start));
  }
  fields.push_back(line.substr(start));
  if (fields.size() != 6 || fields[0] != kVersion) return std::nullopt;
  auto folder = unescapeField(fields[1]);
  auto name = unescapeField(fields[2]);
  auto href = unescapeField(fields[3]);
  auto length = parseCount(fields[4]);
  auto size = parseCount(fields[5]);
  if (!folder || !name || !href || !length || !size || folder->empty() || name->empty() ||
      href->empty()) {
    return std::nullopt;
  }
  return Recorded{*folder, *name, *href, *length, *size};
}

Record Record::Load(const std::string& path) {
  Record r;
  std::ifstream in(path, std::ios::binary);
  if (!in) return r;
  std::stringstream buf;
  buf << in.rdbuf();
  std::string data = buf.str();
  size_t start = 0;
  // A last line without its line feed is an interrupted write: not read.
  for (size_t nl; (nl = data.find('\n', start)) != std::string::npos; start = nl + 1) {
    if (auto e = ParseLine(std::string_view(data).substr(start, nl - start))) {
      r.entries_[{e->folder, e->name}] = std::move(*e);
    }
  }
  return r;
}

Status Record::Append(const std::string& path, const Recorded& entry) {
  if (Status made = MkdirAll(dirOf(path), 0755); !made) {
    return Unexpected(Errorf("record %s: %w", path, made.error()));
  }
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return Unexpected(Errorf("record %s: %w", path, ErrnoError(errno)));
  std::string line = Line(entry);
  // A torn earlier line would swallow this one: start on a fresh line.
  struct stat st {};
  if (fstat(fd, &st) == 0 && st.st_size > 0) {
    char last = 0;
    if (pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') line.insert(0, "\n");
  }
  // One write, so that a line is whole or (cut by a power loss) unreadable.
  ssize_t n = write(fd, line.data(), line.size());
  int err = n < 0 ? errno : 0;
  if (close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return Unexpected(Errorf("record %s: %w", path, ErrnoError(err)));
  if (static_cast<size_t>(n) != line.size()) {
    return Unexpected(Errorf("record %s: short write", path));
  }
  return Ok();
}

const Recorded* Record::Find(const std::string& folder, const std::string& name) const {
  auto it = entries_.find({folder, name});
  return it == entries_.end() ? nullptr : &it->second;
}

std::string recordPath(device::Device& dev) {
  std::string dir = dev.StateDir();
  if (dir.empty()) return "";
  return JoinPath(dir, kRecordName);
}

std::shared_ptr<const Record> deviceRecord(device::Device& dev) {
  struct Cached {
    int64_t size = -1;
    int64_t mtime_ns = -1;
    std::shared_ptr<const Record> record;
  };
  static std::mutex mu;
  static std::map<std::string, Cached> cache;  // guarded by mu

  std::string path = recordPath(dev);
  if (path.empty()) return std::make_shared<const Record>();
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return std::make_shared<const Record>();
  int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  std::lock_guard<std::mutex> lock(mu);
  Cached& c = cache[path];
  if (!c.record || c.size != st.st_size || c.mtime_ns != mtime) {
    c.record = std::make_shared<const Record>(Record::Load(path));
    c.size = st.st_size;
    c.mtime_ns = mtime;
  }
  return c.record;
}

Status recordDownload(device::Device& dev, const std::string& dest, const catalog::Link& link) {
  std::string path = recordPath(dev);
  if (path.empty()) return Ok();
  struct stat st {};
  if (stat(dest.c_str(), &st) != 0)
    return Unexpected(Errorf("record %s: %w", dest, ErrnoError(errno)));
  std::string clean = CleanPath(dest);
  size_t cut = clean.rfind('/');
  Recorded e{dirOf(clean), cut == std::string::npos ? clean : clean.substr(cut + 1), link.Href,
             link.Length, static_cast<int64_t>(st.st_size)};
  return Record::Append(path, e);
}

}  // namespace opds::library
