#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "catalog/feed.h"
#include "device/device.h"

namespace opds::library {

// The catalog a book is listed in: its name in the feeds file and the
// address configured there.
struct CatalogRef {
  std::string name;
  std::string url;
};

// One book file this program completed: a line of the record.
struct Recorded {
  std::string catalog;  // the catalog's name in the feeds file; empty when unknown
  std::string id;       // the entry's identifier; empty when unknown
  std::string format;   // the book's format (its file's extension)
  std::string href;     // the link it was downloaded from
  std::string rel;      // the link relative to the catalog's address; empty when not under it
  int64_t length = 0;   // the link's stated length (0: none)
  int64_t size = 0;     // the bytes written
  std::string path;     // the file, relative to the library's root

  bool operator==(const Recorded&) const = default;
};

// A line as the record keeps it: views into the record's own text, valid
// as long as the record.
struct RecordedView {
  RecordedView() = default;
  explicit RecordedView(const Recorded& e)
      : catalog(e.catalog),
        id(e.id),
        format(e.format),
        href(e.href),
        rel(e.rel),
        length(e.length),
        size(e.size),
        path(e.path) {}
  std::string_view catalog, id, format, href, rel;
  int64_t length = 0;
  int64_t size = 0;
  std::string_view path;

  bool operator==(const RecordedView&) const = default;
};

// `href` relative to the catalog address `base`: the part after the
// catalog's scheme, host and port, with "../" for each folder of the
// catalog's path it leaves, and without the query parameters the catalog's
// address carries as well (a key repeated in every link). Empty when href is
// on another server or either does not parse.
std::string RelativeLink(std::string_view base, std::string_view href);

// The program's record of the book files it downloaded, so that a file it
// stored for an entry counts as that book whatever its size and name now:
// servers such as calibre rewrite a book's metadata as they serve it, and
// others round the stated length, so the size rarely equals the link's
// length; catalogs change address, keys and titles.
//
// On disk it is a text file of lines appended one write at a time; a line
// that does not read (a torn write, damage) is skipped, so a damaged or
// missing record only makes the files it no longer knows fall back to the
// presence rule by name and stated size. In memory it keeps the latest line
// per file and indexes by entry and by link: a line's text laid end to end
// in blocks of its own, since a sync keeps a line per book amid each
// download's allocations, and a few strings per book cost a first sync of
// small books a few percent.
class Record {
 public:
  Record() = default;
  // Not copied: looked-up lines point into its text.
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
  Record(Record&&) = default;
  Record& operator=(Record&&) = default;

  // Adds one line (a later line for the same file replaces the earlier).
  void Add(const RecordedView& entry);
  void Add(const Recorded& entry) { Add(RecordedView(entry)); }
  // The latest line for the file at `path` (relative to the root).
  std::optional<RecordedView> Find(std::string_view path) const;
  // Files recorded for the entry `id` of `catalog` in `format`, newest first.
  std::vector<RecordedView> ByEntry(std::string_view catalog, std::string_view id,
                                    std::string_view format) const;
  // Files recorded for the link `href` (any catalog), or for the relative
  // link `rel` of `catalog`, newest first.
  std::vector<RecordedView> ByLink(std::string_view catalog, std::string_view href,
                                   std::string_view rel) const;
  // Distinct files recorded, and lines read.
  size_t size() const { return table_.size(); }
  size_t lines() const { return lines_; }
  // Every latest line, in the order the files were first recorded.
  void ForEach(const std::function<void(const RecordedView&)>& fn) const;

  // One entry as a line of the file, and back (nullopt for a line that
  // does not read). Fields are separated by tabs; "%", tab, CR and LF
  // inside a field are percent-encoded. Lines of the earlier form (folder
  // as given, file name, link, length, size) read with the folder's last
  // element as their place under the root, or the path under `root` when
  // the folder is there.
  static std::string Line(const RecordedView& entry);
  static std::string Line(const Recorded& entry) { return Line(RecordedView(entry)); }
  static void AppendLine(std::string& out, const RecordedView& entry);
  static std::optional<Recorded> ParseLine(std::string_view line, const std::string& root = "");

 private:
  // The text fields of a line, in the order they are kept.
  enum Text { kCatalog, kId, kFormat, kHref, kRel, kPath, kTexts };
  // A file's latest line: its text fields end to end at text, each ending
  // at its end; seq orders lines newest first.
  struct Slot {
    const char* text = nullptr;
    std::array<uint32_t, kTexts> end{};
    int64_t length = 0;
    int64_t size = 0;
    size_t seq = 0;
    std::string_view field(Text t) const {
      uint32_t from = t == 0 ? 0 : end[t - 1];
      return {text + from, end[t] - from};
    }
    RecordedView view() const;
  };
  using Table = std::vector<Slot>;
  // Up to three fields of a line, as an index key: views, hashed once.
  struct Key {
    explicit Key(std::string_view first, std::string_view second = {}, std::string_view third = {});
    std::string_view a, b, c;
    uint32_t hash;  // cut to what an index cell keeps
  };
  // The fields of a line an index is keyed by.
  enum class Field { kPath, kEntry, kHref, kRel };
  static bool matches(const Slot& s, Field field, const Key& key);
  // Slots by one key of their lines, several to a key allowed. Open
  // addressing with the hashes in the array: a look-up reads one run of
  // it and a slot only where the hash is the key's, since every book's
  // download leaves the record's memory cold, and a chain of nodes costs a
  // miss per node.
  class Index {
   public:
    explicit Index(Field field) : field_(field) {}
    void insert(const Key& key, uint32_t at);
    void erase(const Key& key, uint32_t at);
    // Appends the slots of table under key to out.
    void find(const Table& table, const Key& key, std::vector<const Slot*>& out) const;
    const Slot* first(const Table& table, const Key& key) const;
    // Starts reading the cell a look-up of key begins at.
    void prefetch(const Key& key) const;

   private:
    // Eight bytes: the array is what a look-up reads and what the record's
    // memory grows by.
    struct Cell {
      uint32_t hash = 0;  // the key's
      uint32_t at = 0;    // the slot's place in the table + 1; 0: free
    };
    void grow();
    // Calls fn with each slot of table under key until it returns true.
    template <class Fn>
    void probe(const Table& table, const Key& key, Fn fn) const;
    Field field_;
    std::vector<Cell> cells_;  // a power of two long, at most half used
    size_t used_ = 0;
  };

  // The keys a line is indexed by, besides its path.
  struct LineKeys {
    explicit LineKeys(const RecordedView& e);
    Key href, rel, entry;
    bool has_rel, has_entry;
  };
  void index(uint32_t at, const LineKeys& keys);
  void unindex(uint32_t at);
  static void newest(const Table& table, const Index& index, const Key& key,
                     std::vector<const Slot*>& out);
  static std::vector<RecordedView> views(const std::vector<const Slot*>& slots);

  // The lines' text, in blocks that never move. A record moved from keeps
  // no room in the blocks it handed on.
  class TextBlocks {
   public:
    TextBlocks() = default;
    TextBlocks(TextBlocks&& o) noexcept
        : blocks_(std::move(o.blocks_)),
          free_(std::exchange(o.free_, nullptr)),
          left_(std::exchange(o.left_, 0)) {}
    TextBlocks& operator=(TextBlocks&& o) noexcept {
      blocks_ = std::move(o.blocks_);
      free_ = std::exchange(o.free_, nullptr);
      left_ = std::exchange(o.left_, 0);
      return *this;
    }
    // Room for n bytes.
    char* keep(size_t n);

   private:
    std::vector<std::unique_ptr<char[]>> blocks_;
    char* free_ = nullptr;  // in the last block
    size_t left_ = 0;
  };

  TextBlocks text_;
  Table table_;                    // the latest line per file
  Index by_path_{Field::kPath};    // path, one slot each
  Index by_entry_{Field::kEntry};  // catalog, id, format
  Index by_href_{Field::kHref};    // href
  Index by_rel_{Field::kRel};      // catalog, rel
  size_t lines_ = 0;
};

// Limits of the record file: a line longer than kMaxRecordLine is skipped,
// and a file past kMaxRecordBytes is read as damaged (only the lines that
// name files still on the device are kept, and the file is rewritten).
inline constexpr size_t kMaxRecordLine = 16 << 10;
inline constexpr int64_t kMaxRecordBytes = int64_t{8} << 20;

// The record file of a device: "downloads.tsv" in its StateDir; empty when
// the device keeps no state.
std::string recordPath(device::Device& dev);

// Where `path` lies under the library's `root` ("documents/x.mobi"), or
// `path` cleaned when it is not under it (or root is empty).
std::string libraryRelative(const std::string& root, const std::string& path);

// Runs fn with the device's record as it is on disk now. The record is read
// once per process, streaming, and afterwards only the lines appended since
// (by this process or another) are read; a file replaced by another
// process is read again. A record past its size bound, with an over-long
// line, or that is a link or not a regular file is damaged: it is rewritten
// (temporary file and rename) from the lines that name existing files, and
// recordNotice says so once. A record grown well past the files it names is
// rewritten the same way without a word. While another run appends to it,
// a rewrite waits for a later run: this process keeps only the lines it
// would have kept. Safe from any thread; fn runs under the store's lock and
// must not call back into it.
void withDeviceRecord(device::Device& dev, const std::function<void(const Record&)>& fn);

// What a look-up's pass is given (lookUpDeviceRecord).
enum class RecordPass {
  kAsRead,     // the record as this process last read it
  kUnchanged,  // the same again: the file holds nothing new since
  kCurrent,    // the record brought up to date with the file (or read first)
};

// A look-up that may stop early: fn is called with the record as this
// process last read it (kAsRead), and when it returns false, again once the
// file has been looked at: with kUnchanged when nothing was added since, so
// that what was looked up in the record need not be looked up again, else
// with kCurrent. A record never read goes straight to kCurrent. A book found
// in the record needs no more, since its file was just looked at; one not
// found there may be in what other runs recorded since. Saves a call on the
// file per book found. Same rules as withDeviceRecord.
void lookUpDeviceRecord(device::Device& dev,
                        const std::function<bool(const Record&, RecordPass)>& fn);

// The line saying the device's record was damaged, the first time it is
// asked after the record was found so; nullopt otherwise. Reads the record
// when it was not read yet.
std::optional<std::string> recordNotice(device::Device& dev);

// Notes in the device's record that `dest` was completed for `entry` of
// `catalog` from `link` in `format`, with its size (on disk now, unless
// the caller knows it) and the link as the record keeps it (RelativeLink,
// unless the caller worked it out already). Does nothing for a device
// without state. "record PATH: ..." on failure. From its first line on, the process holds the
// record open and its lock shared until it ends.
[[nodiscard]] Status recordDownload(device::Device& dev, const CatalogRef& catalog,
                                    const catalog::Entry& entry, const catalog::Link& link,
                                    const std::string& format, const std::string& dest,
                                    std::optional<int64_t> size = std::nullopt,
                                    std::optional<std::string_view> rel = std::nullopt);

// For its lifetime (a sync of a catalog), the device's record is written
// and looked at in groups: this process's lines go into its record at once
// and to the file together, `hold` after the first of them (by a thread of
// the batch's own when no later line comes first), and a look-up trusts
// its last look at the file for other runs' lines as long. Another run
// sees this run's books that much later, less than a real book takes to
// arrive; a run of small books quick to fetch pays a write now and then
// instead of a write and two calls per book. Finish writes what is held
// and tells a write of held lines that failed; the destructor finishes
// without a word.
class RecordBatch {
 public:
  static constexpr std::chrono::milliseconds kHold{20};
  explicit RecordBatch(device::Device& dev, std::chrono::milliseconds hold = kHold);
  ~RecordBatch();
  RecordBatch(const RecordBatch&) = delete;
  RecordBatch& operator=(const RecordBatch&) = delete;
  [[nodiscard]] Status Finish();

  std::chrono::milliseconds hold() const { return hold_; }
  // Under the store's lock: the writer thread runs (started now if need
  // be); false when none can be had.
  bool startWriter();

 private:
  void writeHeld();  // the writer's loop

  std::string path_;
  std::chrono::milliseconds hold_;
  RecordBatch* outer_ = nullptr;  // the batch this one is inside of
  bool finished_ = false;
  bool ending_ = false;  // under the store's lock
  bool no_writer_ = false;
  std::thread writer_;
};

// Appends one line to the record in `path`, creating its folder (0755) and
// the file when missing, never through a link.
[[nodiscard]] Status appendRecord(const std::string& path, const Recorded& entry);

}  // namespace opds::library
