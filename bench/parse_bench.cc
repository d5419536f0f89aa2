// Times catalog::Parse on an 8 MiB feed against expat tokenizing the same
// bytes with no handlers, and measures the memory Parse allocates at its
// peak. Run: build/bench/parse_bench [rounds]
#include <expat.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "catalog/feed.h"

// Every allocation of the process, expat's included, is counted by
// standing in for malloc and friends (glibc exports its own under __libc_
// names). Sanitizers replace malloc themselves, so there memory goes
// unmeasured.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OPDS_COUNT_MALLOC 0
#else
// Counting is on unless a sanitizer build is detected above, so the memory lines at the end of
// main are printed only in plain builds.
#define OPDS_COUNT_MALLOC 1
#endif

#if OPDS_COUNT_MALLOC
namespace {
int64_t g_in_use = 0;  // the bench is single-threaded
int64_t g_peak = 0;

// Keeps the running total of usable bytes held and raises the high-water mark whenever it is
// passed; allocations pass a positive delta and frees a negative one.
void note(int64_t delta) {
  g_in_use += delta;
  if (g_in_use > g_peak) g_peak = g_in_use;
}
}  // namespace

extern "C" {
void* __libc_malloc(size_t);
void __libc_free(void*);
void* __libc_realloc(void*, size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_memalign(size_t, size_t);

void* malloc(size_t n) {
  void* p = __libc_malloc(n);
  // Counts the block's usable size, which can exceed n, so that the matching free subtracts
  // exactly what was added here.
  if (p != nullptr) note(static_cast<int64_t>(malloc_usable_size(p)));
  return p;
}
void free(void* p) {
  // The size is read before the block goes back to the C library, since it cannot be asked for
  // afterwards.
  if (p != nullptr) note(-static_cast<int64_t>(malloc_usable_size(p)));
  __libc_free(p);
}
void* calloc(size_t n, size_t size) {
  void* p = __libc_calloc(n, size);
  if (p != nullptr) note(static_cast<int64_t>(malloc_usable_size(p)));
  return p;
}
void* realloc(void* p, size_t n) {
  // The old size is taken first because the call may move or release the block.
  int64_t before = p != nullptr ? static_cast<int64_t>(malloc_usable_size(p)) : 0;
  void* q = __libc_realloc(p, n);
  // A grown or moved block adds only the difference, so resizing a 64-byte block to 128 usable
  // bytes notes +64 rather than +128.
  if (q != nullptr) {
    note(static_cast<int64_t>(malloc_usable_size(q)) - before);
  } else if (n == 0) {
    note(-before);
  }
  return q;
}
void* memalign(size_t align, size_t n) {
  void* p = __libc_memalign(align, n);
  if (p != nullptr) note(static_cast<int64_t>(malloc_usable_size(p)));
  return p;
}
// Goes through memalign, so each aligned block is counted there once.
void* aligned_alloc(size_t align, size_t n) { return memalign(align, n); }
int posix_memalign(void** out, size_t align, size_t n) {
  void* p = memalign(align, n);
  if (p == nullptr) return 12;  // ENOMEM
  *out = p;
  return 0;
}
}
#endif

namespace {

// Size of the generated test document; makeFeed stays at or under it.
constexpr size_t kDocBytes = 8 << 20;

// A feed of at most `size` bytes, of the shape big catalogs serve: per entry an id, title, author,
// categories, a summary, XHTML content, cover links, three acquisition
// links (relative and absolute hrefs) and a related catalog link.
std::string makeFeed(size_t size) {
  std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<feed xmlns=\"http://www.w3.org/2005/Atom\" xmlns:dc=\"http://purl.org/dc/terms/\"\n"
      "      xmlns:opds=\"http://opds-spec.org/2010/catalog\"\n"
      "      xmlns:opensearch=\"http://a9.com/-/spec/opensearch/1.1/\">\n"
      "  <id>urn:catalog:popular</id>\n  <title>Popular books</title>\n"
      "  <updated>2024-05-01T10:00:00Z</updated>\n"
      "  <opensearch:totalResults>75000</opensearch:totalResults>\n"
      "  <opensearch:itemsPerPage>6000</opensearch:itemsPerPage>\n"
      "  <link rel=\"self\" href=\"/opds/popular?page=1\" type=\"application/atom+xml\"/>\n"
      "  <link rel=\"next\" href=\"/opds/popular?page=2\" type=\"application/atom+xml\"/>\n"
      "  <link rel=\"search\" href=\"/opds/search.xml\" "
      "type=\"application/opensearchdescription+xml\"/>\n";
  const std::string tail = "</feed>\n";
  // Entries are numbered from 1 and appended until the next one would not fit, so the entry count
  // depends on this size.
  for (int i = 1;; ++i) {
    std::string n = std::to_string(i);
    std::string entry =
        "  <entry>\n"
        "    <title>The Collected Adventures, Volume " +
        n +
        " &amp; Other Stories</title>\n"
        "    <id>urn:uuid:6f1c2b1e-0000-4000-8000-" +
        std::string(12 - std::min<size_t>(12, n.size()), '0') + n +
        "</id>\n"
        "    <updated>2024-04-30T12:34:56Z</updated>\n"
        "    <author><name>Author Number " +
        n + "</name><uri>/opds/authors/" + n +
        "</uri></author>\n"
        "    <author><name>Second Author</name></author>\n"
        "    <dc:language>en</dc:language><dc:issued>1901</dc:issued>\n"
        "    <category scheme=\"http://www.bisg.org/standards/bisac_subject/\" term=\"FIC000000\" "
        "label=\"Fiction\"/>\n"
        "    <summary type=\"text\">A long-loved classic in a new edition: seafaring, friendship "
        "and a hidden "
        "treasure, told over forty chapters with the original illustrations &#8212; volume " +
        n +
        ".</summary>\n"
        "    <content type=\"xhtml\"><div xmlns=\"http://www.w3.org/1999/xhtml\"><p>Downloads: " +
        n +
        "</p><p>Rights: public domain in the USA.</p></div></content>\n"
        "    <link rel=\"http://opds-spec.org/image\" href=\"/covers/" +
        n +
        "/cover.jpg\" type=\"image/jpeg\"/>\n"
        "    <link rel=\"http://opds-spec.org/image/thumbnail\" href=\"/covers/" +
        n +
        "/thumb.jpg\" type=\"image/jpeg\"/>\n"
        "    <link rel=\"http://opds-spec.org/acquisition/open-access\" href=\"../ebooks/" +
        n +
        ".epub.images\" "
        "type=\"application/epub+zip\" length=\"" +
        std::to_string(100000 + i) +
        "\"/>\n"
        "    <link rel=\"http://opds-spec.org/acquisition/open-access\" "
        "href=\"https://cdn.example.org/ebooks/" +
        n + ".kf8.images\" type=\"application/vnd.amazon.mobi8-ebook\" length=\"" +
        std::to_string(200000 + i) +
        "\"/>\n"
        "    <link rel=\"http://opds-spec.org/acquisition\" href=\"/ebooks/" +
        n +
        ".txt.utf-8\" "
        "type=\"text/plain; charset=utf-8\"/>\n"
        "    <link rel=\"related\" href=\"/opds/authors/" +
        n +
        "?sort=popular\" "
        "type=\"application/atom+xml;profile=opds-catalog;kind=acquisition\" title=\"By this "
        "author\"/>\n"
        "  </entry>\n";
    // The closing tag is counted in advance, so the finished document never exceeds size unless
    // the header alone does.
    if (doc.size() + entry.size() + tail.size() > size) break;
    doc += entry;
  }
  return doc + tail;
}

double millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// Gives expat no handlers, so this time and allocation is what tokenizing alone costs; Parse is
// measured against it.
bool tokenize(const std::string& doc) {
  XML_Parser p = XML_ParserCreate("UTF-8");
  bool ok = XML_Parse(p, doc.data(), static_cast<int>(doc.size()), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(p);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  // A zero, negative or non-numeric argument still runs one round; without an argument there are
  // seven.
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const std::string doc = makeFeed(kDocBytes);
  const std::string base = "https://catalog.example.org/opds/popular?page=1";

  size_t entries = 0, links = 0;
  {
    auto feed = opds::catalog::Parse(doc, base);
    if (!feed) {
      std::fprintf(stderr, "parse_bench: %s\n", feed.error().message().c_str());
      return 1;
    }
    entries = (*feed)->Entries.size();
    for (const auto& e : (*feed)->Entries) links += e.Links.size();
  }

  // Each side keeps its fastest round, since load from elsewhere can only add time.
  double best_tok = 1e300, best_parse = 1e300;
  for (int r = 0; r < rounds; ++r) {
    auto start = std::chrono::steady_clock::now();
    if (!tokenize(doc)) {
      std::fprintf(stderr, "parse_bench: expat refused the document\n");
      return 1;
    }
    best_tok = std::min(best_tok, millisSince(start));
    start = std::chrono::steady_clock::now();
    // The feed is destroyed at the end of each iteration, so rounds do not pile up memory.
    auto feed = opds::catalog::Parse(doc, base);
    best_parse = std::min(best_parse, millisSince(start));
  }

  std::printf("document: %zu bytes, %zu entries, %zu links\n", doc.size(), entries, links);
  std::printf("expat tokenizer, no handlers: best of %d %8.2f ms\n", rounds, best_tok);
  std::printf("catalog::Parse:               best of %d %8.2f ms\n", rounds, best_parse);
  // For example, 120 ms for Parse against 60 ms for expat prints 2.00, exactly at the goal.
  std::printf("time ratio Parse / tokenizer: %.2f (goal <= 2.0)\n", best_parse / best_tok);

#if OPDS_COUNT_MALLOC
  // Resets the peak to the bytes in use now, so g_peak minus before is the highest extra memory fn
  // alone reaches; kept is whatever fn reports.
  auto measure = [&](auto&& fn) {
    int64_t before = g_in_use;
    g_peak = g_in_use;
    int64_t kept = fn();
    return std::pair<int64_t, int64_t>(g_peak - before, kept);
  };
  auto [tok_peak, tok_kept] = measure([&] {
    tokenize(doc);
    return int64_t{0};
  });
  // Peak for Parse includes the parser's temporary data and the returned feed.
  auto [parse_peak, feed_bytes] = measure([&] {
    int64_t before = g_in_use;
    auto feed = opds::catalog::Parse(doc, base);
    // Taken while the feed is still alive, just before it is destroyed: the bytes the result
    // itself keeps.
    return g_in_use - before;  // what the returned feed holds
  });
  const double mib = 1024.0 * 1024.0;
  // Peak divided by document size, e.g. 4 MiB of peak over the 8 MiB document prints 0.50x.
  std::printf("tokenizer peak allocation: %6.2f MiB = %.2fx the document\n", tok_peak / mib,
              static_cast<double>(tok_peak) / static_cast<double>(doc.size()));
  std::printf(
      "Parse peak allocation:     %6.2f MiB = %.2fx the document (goal < 3x); "
      "the feed keeps %.2f MiB = %.2fx\n",
      parse_peak / mib, static_cast<double>(parse_peak) / static_cast<double>(doc.size()),
      feed_bytes / mib, static_cast<double>(feed_bytes) / static_cast<double>(doc.size()));
#else
  std::printf("memory: not measured under a sanitizer\n");
#endif
  return 0;
}
