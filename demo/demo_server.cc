// Serves a folder of catalog files on 127.0.0.1 for the demo sync: the way a
// plain static file server does (ETag, Last-Modified, ranges), and the
// catalog's search (search.xml?q=...): the books of the top folder's feeds
// whose title, author or summary holds the query; a feed asked for with
// "?per_page=N" comes in pages of N entries. Under /hostile/ it serves a
// catalog that misbehaves, for the simulator. Prints the port on
// standard output, then serves until a SIGINT or SIGTERM arrives.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/sha1.h"
#include "base/signals.h"
#include "testsupport/http_server.h"

namespace {

std::string ContentType(const std::string& name) {
  auto ends = [&](const char* ext) {
    std::string e = ext;
    return name.size() >= e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0;
  };
  if (name == "opensearch.xml") return "application/opensearchdescription+xml";
  if (ends(".xml")) return "application/atom+xml;charset=utf-8";
  if (ends(".epub")) return "application/epub+zip";
  if (ends(".pdf")) return "application/pdf";
  if (ends(".txt")) return "text/plain; charset=utf-8";
  if (ends(".cbz")) return "application/x-cbz";
  if (ends(".png")) return "image/png";
  return "application/octet-stream";
}

void AddTree(opds::testing::FileRoutes& routes, const std::string& dir, const std::string& prefix) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      AddTree(routes, path, prefix + name + "/");
      continue;
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream data;
    data << in.rdbuf();
    opds::testing::ServedFile file;
    file.content = data.str();
    file.content_type = ContentType(name);
    file.etag = "\"" + opds::Sha1Hex(file.content).substr(0, 16) + "\"";
    file.last_modified = "Mon, 01 Jan 2024 00:00:00 GMT";
    routes.Set(prefix + name, std::move(file));
  }
  closedir(d);
}

// A book entry of the catalog's feeds, as written by make_demo.py.
struct BookEntry {
  std::string xml;   // "<entry>...</entry>"
  std::string text;  // title, author and summary, lower-cased
};

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The text between <tag> and </tag>, XML escapes undone; empty when absent.
std::string Inner(const std::string& xml, const std::string& tag) {
  size_t start = xml.find("<" + tag + ">");
  if (start == std::string::npos) return "";
  start += tag.size() + 2;
  size_t end = xml.find("</" + tag + ">", start);
  if (end == std::string::npos) return "";
  std::string raw = xml.substr(start, end - start), out;
  static const std::pair<const char*, char> kEscapes[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  for (size_t i = 0; i < raw.size();) {
    bool done = false;
    for (const auto& [name, c] : kEscapes) {
      if (raw.compare(i, std::string(name).size(), name) == 0) {
        out.push_back(c);
        i += std::string(name).size();
        done = true;
        break;
      }
    }
    if (!done) out.push_back(raw[i++]);
  }
  return out;
}

// The entries with an acquisition link (books, not navigation) of the
// feeds in dir, in file name order.
std::vector<BookEntry> CollectBooks(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".xml") == 0) names.push_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::vector<BookEntry> books;
  for (const std::string& name : names) {
    std::ifstream in(dir + "/" + name, std::ios::binary);
    std::stringstream data;
    data << in.rdbuf();
    const std::string feed = data.str();
    for (size_t at = feed.find("<entry>"); at != std::string::npos; at = feed.find("<entry>", at)) {
      size_t end = feed.find("</entry>", at);
      if (end == std::string::npos) break;
      end += 8;
      std::string xml = feed.substr(at, end - at);
      at = end;
      if (xml.find("http://opds-spec.org/acquisition") == std::string::npos) continue;
      std::string text =
          Lower(Inner(xml, "title") + "\n" + Inner(xml, "name") + "\n" + Inner(xml, "summary"));
      books.push_back({std::move(xml), std::move(text)});
    }
  }
  return books;
}

// The value of parameter `key` in a request target's query, percent-escapes
// and "+" decoded.
std::string QueryParam(const std::string& target, const std::string& key) {
  size_t q = target.find('?');
  if (q == std::string::npos) return "";
  std::string query = target.substr(q + 1);
  for (size_t start = 0; start <= query.size();) {
    size_t amp = query.find('&', start);
    if (amp == std::string::npos) amp = query.size();
    std::string pair = query.substr(start, amp - start);
    start = amp + 1;
    if (pair.compare(0, key.size() + 1, key + "=") != 0) continue;
    std::string out;
    for (size_t i = key.size() + 1; i < pair.size(); ++i) {
      if (pair[i] == '+') {
        out.push_back(' ');
      } else if (pair[i] == '%' && i + 2 < pair.size() &&
                 std::isxdigit(static_cast<unsigned char>(pair[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(pair[i + 2]))) {
        out.push_back(static_cast<char>(std::stoi(pair.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(pair[i]);
      }
    }
    return out;
  }
  return "";
}

// An acquisition feed of the books matching the query (all of them for an
// empty one): a search without hits is an empty feed, as most servers send.
opds::testing::HttpReply SearchReply(const std::vector<BookEntry>& books,
                                     const std::string& target) {
  const std::string query = Lower(QueryParam(target, "q"));
  const std::string acq = "application/atom+xml;profile=opds-catalog;kind=acquisition";
  std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<feed xmlns=\"http://www.w3.org/2005/Atom\" "
      "xmlns:opds=\"http://opds-spec.org/2010/catalog\">\n"
      "  <id>urn:demo:search</id>\n  <title>Search results</title>\n"
      "  <updated>2024-01-01T00:00:00Z</updated>\n"
      "  <link rel=\"start\" href=\"root.xml\" type=\"" +
      acq +
      "\"/>\n"
      "  <link rel=\"search\" href=\"opensearch.xml\" "
      "type=\"application/opensearchdescription+xml\"/>\n";
  for (const BookEntry& book : books) {
    if (book.text.find(query) != std::string::npos) body += "  " + book.xml + "\n";
  }
  body += "</feed>\n";
  opds::testing::HttpReply reply;
  reply.headers.push_back({"Content-Type", "application/atom+xml;charset=utf-8"});
  reply.body = std::move(body);
  return reply;
}

// A catalog that misbehaves, under /hostile/, for the simulator's
// scenarios; the demo catalog never links to it. root.xml lists an endless
// feed whose every page holds nine books, one with a 7 MB summary, and a book
// whose download stalls after its first 300,000 bytes (and after 100,000
// more on a resumed request) until the server stops.
class HostileCatalog {
 public:
  HostileCatalog() {
    std::string book(1 << 20, 'b');
    stalled_.Set("/hostile/stall.mobi", {book, "application/x-mobipocket-ebook", "\"s1\"", ""});
  }

  // The reply for a /hostile/ target, or nullopt for another path.
  std::optional<opds::testing::HttpReply> Serve(const opds::testing::HttpRequest& request) {
    const std::string path = request.Path();
    if (path == "/hostile/root.xml") {
      return Atom(Nav("Endless summaries", "endless.xml?page=1", "acquisition") +
                  Nav("A stalled download", "stall.xml", "acquisition"));
    }
    if (path == "/hostile/endless.xml") {
      int page = std::max(1, std::atoi(QueryParam(request.target, "page").c_str()));
      const std::string n = std::to_string(page);
      std::string summary;
      summary.reserve(kSummaryBytes + 64);
      while (summary.size() < kSummaryBytes) {
        summary += "Page " + n + " goes on and on, as this summary does. ";
      }
      // A full grid page of books, the first with the huge summary.
      std::string books;
      for (int k = 1; k <= 9; ++k) {
        books += Book("Endless " + n + "-" + std::to_string(k),
                      "urn:hostile:endless:" + n + "-" + std::to_string(k), "book.mobi",
                      k == 1 ? summary : "");
      }
      return Atom(books, "endless.xml?page=" + std::to_string(page + 1));
    }
    if (path == "/hostile/stall.xml") {
      return Atom(Book("The Stalled Book", "urn:hostile:stall", "stall.mobi", ""));
    }
    if (path == "/hostile/stall.mobi") {
      opds::testing::HttpReply reply = stalled_.Serve(request);
      reply.cut_after = request.Header("Range").empty() ? 300000 : 100000;
      reply.stall = true;
      return reply;
    }
    if (path.rfind("/hostile/", 0) == 0) {
      opds::testing::HttpReply missing;
      missing.status = 404;
      return missing;
    }
    return std::nullopt;
  }

 private:
  static constexpr size_t kSummaryBytes = 7 << 20;

  static std::string Nav(const std::string& title, const std::string& href,
                         const std::string& kind) {
    return "<entry><title>" + title + "</title><id>urn:hostile:" + href +
           "</id>"
           "<link rel=\"subsection\" href=\"" +
           href + "\" type=\"application/atom+xml;profile=opds-catalog;kind=" + kind +
           "\"/></entry>";
  }
  static std::string Book(const std::string& title, const std::string& id, const std::string& href,
                          const std::string& summary) {
    std::string x = "<entry><title>" + title + "</title><id>" + id +
                    "</id><author><name>Hostile Press</name></author>";
    if (!summary.empty()) x += "<summary>" + summary + "</summary>";
    return x + "<link rel=\"http://opds-spec.org/acquisition\" href=\"" + href +
           "\" type=\"application/x-mobipocket-ebook\" length=\"1048576\"/></entry>";
  }
  static opds::testing::HttpReply Atom(const std::string& entries, const std::string& next = "") {
    opds::testing::HttpReply reply;
    reply.headers.push_back({"Content-Type", "application/atom+xml;charset=utf-8"});
    reply.body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>Hostile</title>";
    if (!next.empty()) reply.body += "<link rel=\"next\" href=\"" + next + "\"/>";
    reply.body += entries + "</feed>\n";
    return reply;
  }

  opds::testing::FileRoutes stalled_;
};
// A feed cut into pages of n entries, as a server with small pages sends
// it: page `page` (from 1) of the feed `xml` named `name`, with a next link
// to the page after it, or on its last page to the feed's own next feed
// (asked for in pages of n too). The other feed-level links stay.
std::string PagedFeed(const std::string& xml, const std::string& name, int n, int page) {
  size_t first = xml.find("<entry>");
  const size_t close = xml.rfind("</feed>");
  if (close == std::string::npos) return xml;
  if (first == std::string::npos) first = close;
  std::string head = xml.substr(0, first);
  std::string next;
  const size_t link = head.find("<link rel=\"next\"");
  if (link != std::string::npos) {
    const size_t end = head.find("/>", link) + 2;
    const std::string tag = head.substr(link, end - link);
    const size_t href = tag.find("href=\"") + 6;
    next = tag.substr(href, tag.find('"', href) - href);
    head.erase(link, end - link);
  }
  std::vector<std::string> entries;
  for (size_t at = first; at < close;) {
    const size_t end = xml.find("</entry>", at);
    if (end == std::string::npos || end > close) break;
    entries.push_back(xml.substr(at, end + 8 - at));
    at = xml.find("<entry>", end);
    if (at == std::string::npos) break;
  }
  const size_t from = static_cast<size_t>(page - 1) * static_cast<size_t>(n);
  const std::string size = "per_page=" + std::to_string(n);
  if (from + static_cast<size_t>(n) < entries.size()) {
    next = name + "?" + size + "&amp;page=" + std::to_string(page + 1);
  } else if (!next.empty()) {
    next += (next.find('?') == std::string::npos ? "?" : "&amp;") + size;
  }
  std::string out = head;
  if (!next.empty()) out += "<link rel=\"next\" href=\"" + next + "\"/>\n  ";
  for (size_t k = from; k < entries.size() && k < from + static_cast<size_t>(n); ++k) {
    out += entries[k] + "\n  ";
  }
  return out + xml.substr(close);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  opds::testing::FileRoutes routes;
  AddTree(routes, argv[1], "/");
  const std::vector<BookEntry> books = CollectBooks(argv[1]);
  HostileCatalog hostile;
  opds::testing::HttpServer server([&](const opds::testing::HttpRequest& request) {
    if (request.Path() == "/search.xml") return SearchReply(books, request.target);
    if (auto reply = hostile.Serve(request)) return *reply;
    opds::testing::HttpReply reply = routes.Serve(request);
    // "?per_page=N[&page=K]" on a feed: the feed in pages of N entries.
    const std::string perPage = QueryParam(request.target, "per_page");
    const std::string& path = request.Path();
    if (reply.status == 200 && !perPage.empty() && path.ends_with(".xml") &&
        reply.body.find("<feed") != std::string::npos) {
      const int n = std::atoi(perPage.c_str());
      const std::string page = QueryParam(request.target, "page");
      if (n > 0) {
        const int k = std::max(1, std::atoi(page.c_str()));
        reply.body = PagedFeed(reply.body, path.substr(1), n, k);
        reply.headers.erase(std::remove_if(reply.headers.begin(), reply.headers.end(),
                                           [](const auto& h) { return h.first != "Content-Type"; }),
                            reply.headers.end());
      }
    }
    return reply;
  });
  std::printf("%d\n", server.port());
  std::fflush(stdout);

  opds::SignalWatch signals(opds::Context::Background());
  signals.context()->Wait();
  return 0;
}
