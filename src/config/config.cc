#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <sstream>

#include "base/fd.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"

namespace opds::config {
namespace {

// A line with its line feed must fit in this many bytes.
constexpr size_t kMaxLine = 65536;

// The message of a bad source line, or nothing when it is good.
std::optional<std::string> ParseSource(std::string_view line, Config& cfg) {
  auto fields = Split(line, '|');
  Source src;
  src.Name = std::string(TrimSpace(fields[0]));
  src.URL = std::string(TrimSpace(fields[1]));
  if (src.Name.empty()) return "empty name";
  if (src.URL.empty()) return "empty url";
  if (fields.size() > 2) {
    std::string_view creds = TrimSpace(fields[2]);
    if (!creds.empty()) {
      size_t colon = creds.find(':');
      if (colon == std::string_view::npos || colon == 0) return "credentials must be user:pass";
      src.User = std::string(creds.substr(0, colon));
      src.Pass = std::string(creds.substr(colon + 1));
    }
  }
  cfg.Sources.push_back(std::move(src));
  return std::nullopt;
}

// host:port with a non-empty host and a port from 1 to 65535; an IPv6 host
// is written in brackets.
bool ValidProbe(std::string_view v) {
  size_t colon = v.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view host = v.substr(0, colon);
  if (host.find(':') != std::string_view::npos &&
      (host.front() != '[' || host.back() != ']' || host.size() < 3)) {
    return false;
  }
  if (host.find_first_of(" \t/") != std::string_view::npos) return false;
  std::string_view port = v.substr(colon + 1);
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  auto n = ParseInt64(port);
  return n && *n >= 1 && *n <= 65535;
}

std::optional<std::string> ParseSetting(std::string_view line, Config& cfg) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return "expected name|url or lang=en";
  std::string key = ToLower(TrimSpace(line.substr(0, eq)));
  std::string value = ToLower(TrimSpace(line.substr(eq + 1)));
  if (key == "lang") {
    if (value != "en" && value != "vi")
      return Sprintf("lang must be %s or %s, not %q", "en", "vi", value);
    cfg.Lang = value;
  } else if (key == "max-pages") {
    auto n = ParseInt64(value);
    if (!n || *n < 1) return Sprintf("max-pages must be a positive integer, not %q", value);
    cfg.MaxPages = *n;
  } else if (key == "sync-pages") {
    auto n = ParseInt64(value);
    if (!n || *n < 1) return Sprintf("sync-pages must be a positive integer, not %q", value);
    cfg.SyncPages = *n;
  } else if (key == "request-gap") {
    auto n = ParseInt64(value);
    if (!n || *n < 0 || *n > kMaxRequestGapMs) {
      return Sprintf("request-gap must be milliseconds from 0 to %d, not %q", kMaxRequestGapMs,
                     value);
    }
    cfg.RequestGapMs = *n;
  } else if (key == "probe") {
    if (!ValidProbe(value)) return Sprintf("probe must be host:port, not %q", value);
    cfg.Probe = value;
  } else {
    return Sprintf("unknown setting %q", key);
  }
  return std::nullopt;
}

}  // namespace

Loaded Parse(std::istream& in) {
  Loaded out;
  std::string line;
  int number = 0;
  std::optional<Error> read_error;
  for (;;) {
    line.clear();
    bool got_lf = false;
    bool too_long = false;
    // Read one line, refusing to hold more than the limit.
    for (;;) {
      int c = in.get();
      if (c == std::char_traits<char>::eof()) break;
      if (c == '\n') {
        got_lf = true;
        break;
      }
      if (line.size() + 1 >= kMaxLine) {
        too_long = true;
        break;
      }
      line.push_back(static_cast<char>(c));
    }
    if (too_long) {
      read_error =
          Errorf("read config: %w", Errorf("line %d: longer than %d bytes", number + 1, kMaxLine));
      break;
    }
    if (in.bad()) {
      read_error = Errorf("read config: %w", Error("input/output error"));
      break;
    }
    if (!got_lf && line.empty()) break;  // end of input
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string_view text = TrimSpace(line);
    if (number == 1 && text.substr(0, 3) == "\xEF\xBB\xBF") text = TrimSpace(text.substr(3));
    if (text.empty() || text[0] == '#') continue;
    std::optional<std::string> msg = text.find('|') != std::string_view::npos
                                         ? ParseSource(text, out.config)
                                         : ParseSetting(text, out.config);
    if (msg && !out.error) out.error = Errorf("line %d: %s", number, *msg);
    if (!got_lf) break;
  }
  if (read_error) out.error = read_error;
  return out;
}

Loaded Load(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    Loaded out;
    out.error = Errorf("open config: %w", SysError("open", path, errno));
    return out;
  }
  // Read the whole file, refusing what cannot be a feeds file (a folder,
  // a device) with the system's own error, and stopping before memory runs
  // out on what is far too big to be one.
  constexpr size_t kMaxFile = 64u << 20;
  Result<std::string> data = ReadAll(fd.get(), path, kMaxFile);
  if (!data) {
    Loaded out;
    // Only the system's errors carry an errno; the other is the size cap,
    // said the way this file has always said it.
    Error err = data.error().Errno() != 0 ? data.error() : Errorf("%s: larger than 64 MiB", path);
    out.error = Errorf("read config: %w", err);
    return out;
  }
  std::istringstream in(*data);
  return Parse(in);
}

}  // namespace opds::config
