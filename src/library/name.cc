#include "library/name.h"

#include <sys/stat.h>

#include "base/files.h"
#include "base/format.h"
#include "base/sha1.h"
#include "base/strings.h"
#include "catalog/format.h"
#include "device/device.h"

namespace opds::library {
namespace {

constexpr size_t kMaxNameRunes = 120;
constexpr int kMaxSuffixAttempts = 20;
// The longest file name Linux file systems take, in bytes, and the e-reader's
// FAT storage, in UTF-16 units (never more units than UTF-8 bytes).
constexpr size_t kMaxFileNameBytes = 255;
// What resolveDest and the download may add to a name's stem besides the
// extension: " [token]", " (21)", and ".part.meta" after the extension.
constexpr size_t kLongestAdditions =
    sizeof(" [123456]") - 1 + sizeof(" (21)") - 1 + sizeof(".part.meta") - 1;

bool Forbidden(char32_t cp) {
  switch (cp) {
    case '/':
    case '\\':
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|':
      return true;
    default:
      return cp < 0x20;
  }
}

std::string_view TrimDots(std::string_view s) {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string safeName(const std::string& title, const std::string& author,
                     const std::string& format) {
  std::string_view t = TrimSpace(title);
  std::string_view a = TrimSpace(author);
  std::string base(t);
  if (!a.empty() && !t.empty()) base = std::string(a) + " - " + std::string(t);

  std::string cleaned;
  cleaned.reserve(base.size());
  for (size_t i = 0; i < base.size();) {
    char32_t cp = DecodeRune(base, &i);
    AppendRune(cleaned, Forbidden(cp) ? U'_' : cp);
  }
  std::string name(TrimDots(TrimSpace(cleaned)));
  // Blanks left between dots are no name either.
  if (TrimSpace(name).empty()) name = "untitled";

  // Cut at 120 characters, and short enough in bytes that the longest name
  // derived from it still fits the file system, never inside a character.
  size_t suffix = kLongestAdditions + 1 + format.size();
  size_t max_bytes = suffix < kMaxFileNameBytes ? kMaxFileNameBytes - suffix : 0;
  size_t runes = 0;
  for (size_t i = 0; i < name.size();) {
    size_t start = i;
    DecodeRune(name, &i);
    if (runes == kMaxNameRunes || (i > max_bytes && runes > 0)) {
      name = std::string(TrimSpace(std::string_view(name).substr(0, start)));
      break;
    }
    ++runes;
  }
  if (name.empty()) name = "untitled";
  return name + "." + format;
}

std::string idToken(const std::string& id) { return Sha1Hex(id).substr(0, 6); }

std::string BookFormat(const catalog::Link& link) {
  std::string format = catalog::Format(link);
  return format.empty() ? "bin" : format;
}

Result<Dest> resolveDest(const std::string& dir, const std::string& title,
                         const std::string& author, const std::string& format, int64_t length,
                         const std::string& id, const Known* known) {
  std::string name = safeName(title, author, format);
  size_t dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  std::string stem = name.substr(0, name.size() - ext.size());
  bool stated = length > 0;
  std::string trimmed_id(TrimSpace(id));
  if (!stated && !trimmed_id.empty()) {
    stem += " [" + idToken(trimmed_id) + "]";
    name = stem + ext;
  }
  for (int k = 0; k <= kMaxSuffixAttempts; ++k) {
    std::string candidate = k == 0 ? name : Sprintf("%s (%d)%s", stem, k + 1, ext);
    std::string path = JoinPath(dir, candidate);
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return Dest{path, false, std::nullopt};
    // A link or a folder under the name is not this book.
    if (!S_ISREG(st.st_mode)) continue;
    const int64_t size = static_cast<int64_t>(st.st_size);
    std::optional<RecordedView> line;
    if (known != nullptr) line = known->record.Find(libraryRelative(known->root, path));
    if (line && line->size == size) {
      bool both = !trimmed_id.empty() && !line->id.empty();
      if (both && line->id != trimmed_id) continue;  // another book this program stored
      if (both || (!known->href.empty() && line->href == known->href))
        return Dest{path, true, std::nullopt};
    }
    if (!stated || size == length) return Dest{path, true, std::nullopt};
  }
  return Unexpected(
      Errorf("resolveDest: %q still collides on size after %d suffixed attempts; giving up rather "
             "than looping",
             name, kMaxSuffixAttempts));
}

std::optional<BookDest> destFor(device::Device& dev, const catalog::Entry& entry) {
  auto link = catalog::PreferredFormat(entry);
  if (!link) return std::nullopt;
  std::string format = BookFormat(*link);
  std::string folder = dev.Dir(format);
  return BookDest{*link, format, folder};
}

namespace {

// The recorded file still there, at the size written.
bool stillThere(const std::string& root, const RecordedView& line) {
  struct stat st {};
  return lstat(JoinPath(root, std::string(line.path)).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         static_cast<int64_t>(st.st_size) == line.size;
}

}  // namespace

Result<Dest> resolveLink(device::Device& dev, const CatalogRef& catalog,
                         const catalog::Entry& entry, const catalog::Link& link) {
  const std::string format = BookFormat(link);
  const std::string dir = dev.Dir(format);
  const std::string root = dev.LibraryRoot();
  const std::string id(TrimSpace(entry.ID));
  std::optional<Result<Dest>> found;
  std::string rel;
  lookUpDeviceRecord(dev, [&](const Record& record, RecordPass pass) {
    // The same record as the pass before: its lines were looked at already.
    if (pass != RecordPass::kUnchanged) {
      if (!id.empty()) {
        for (const RecordedView& line : record.ByEntry(catalog.name, id, format)) {
          if (stillThere(root, line)) {
            found = Dest{JoinPath(root, std::string(line.path)), true, std::nullopt};
            return true;
          }
        }
      }
      rel = record.size() == 0 ? "" : RelativeLink(catalog.url, link.Href);
      for (const RecordedView& line : record.ByLink(catalog.name, link.Href, rel)) {
        bool other = !id.empty() && !line.id.empty() && line.id != id;
        if (!other && line.format == format && stillThere(root, line)) {
          found = Dest{JoinPath(root, std::string(line.path)), true, std::nullopt};
          return true;
        }
      }
    }
    // By name: on the record as it is now, which may prove the file under
    // the name another book.
    if (pass == RecordPass::kAsRead) return false;
    Known known{record, root, link.Href};
    found = resolveDest(dir, entry.Title, entry.Author, format, link.Length, entry.ID, &known);
    if (*found && !(*found)->exists && record.size() != 0) (*found)->rel = std::move(rel);
    return true;
  });
  return std::move(*found);
}

bool entryPresent(device::Device& dev, const CatalogRef& catalog, const catalog::Entry& entry) {
  auto dest = destFor(dev, entry);
  if (!dest) return false;
  auto found = resolveLink(dev, catalog, entry, dest->link);
  return found && found->exists;
}

}  // namespace opds::library
