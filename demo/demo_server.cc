// Serves a folder of catalog files on 127.0.0.1 for the demo sync: the way a
// plain static file server does (ETag, Last-Modified, ranges). Prints the
// port on standard output, then serves until a SIGINT or SIGTERM arrives.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  opds::testing::FileRoutes routes;
  AddTree(routes, argv[1], "/");
  opds::testing::HttpServer server(routes.Handler());
  std::printf("%d\n", server.port());
  std::fflush(stdout);

  opds::SignalWatch signals(opds::Context::Background());
  signals.context()->Wait();
  return 0;
}
