// The record of downloads against the same work without it, driving the
// sync against a loopback catalog served by this process:
//   (a) a first sync of 3,000 small books, with the record and with it
//       disabled (a device that keeps no state), each in a child process as
//       a real sync is, as the median of 11 rounds' ratios (goal <= 1.05);
//   (b) a second sync of a library of 10,000 recorded books, every book
//       present, with the record and without;
//   (c) a second sync of 20 books with a 100 MB record of valid lines, and
//       with a 100 MB binary record, run as the program (its time and peak
//       memory), against the same sync with a small record.
// Libraries go to /dev/shm when it exists, so that the disk does not hide
// the record's own cost; RECORD_BENCH_DIR=folder puts them elsewhere (a
// real disk, where each book is flushed). Not a test. Usage: record_bench [books [parts]],
// parts a selection of "abc" (all by default). RECORD_BENCH_ONLY=with or
// =without runs one side of (a), for a profiler; RECORD_BENCH_ROUNDS=n runs
// n rounds of (a) instead of 11, for a steadier median on a noisy machine.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/limit.h"
#include "app/sync.h"
#include "catalog/client.h"
#include "device/noop.h"
#include "library/name.h"
#include "library/record.h"
#include "testsupport/http_server.h"

extern char** environ;

namespace opds {
namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using testing::FileRoutes;
using testing::HttpServer;

constexpr int kPerPage = 100;

// The off-device machine without a record.
class Stateless : public device::Noop {
 public:
  using Noop::Noop;
  std::string StateDir() override { return ""; }
};

// Where the sync's progress lines go.
std::FILE* devNull() {
  static std::FILE* f = std::fopen("/dev/null", "w");
  return f;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Load from elsewhere only ever adds time: the fastest run of each side
// is the steadiest comparison on a busy machine.
double best(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

std::string scratchRoot() {
  if (const char* dir = std::getenv("RECORD_BENCH_DIR"); dir != nullptr && *dir != '\0') return dir;
  return fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
}

std::string makeDir() {
  std::string tmpl = scratchRoot() + "/opds-record-bench-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) std::exit(1);
  return tmpl;
}

// A catalog of n books of 2 KB over pages of kPerPage.
struct Catalog {
  explicit Catalog(int n) : books(n) {
    int pages = (n + kPerPage - 1) / kPerPage;
    for (int p = 0; p < pages; ++p) {
      std::string xml = "<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>Bench</title>";
      if (p + 1 < pages) {
        xml += "<link rel=\"next\" href=\"/page" + std::to_string(p + 1) +
               ".xml\" type=\"application/atom+xml\"/>";
      }
      for (int i = p * kPerPage; i < n && i < (p + 1) * kPerPage; ++i) {
        std::string body(2000 + static_cast<size_t>(i % 97), static_cast<char>('a' + i % 26));
        std::string path = "/books/" + std::to_string(i) + ".epub";
        xml += "<entry><title>Book " + std::to_string(i) +
               "</title><id>urn:bench:" + std::to_string(i) + "</id><author><name>Author " +
               std::to_string(i % 17) +
               "</name></author><link rel=\"http://opds-spec.org/acquisition\" href=\"" + path +
               "\" type=\"application/epub+zip\" length=\"" + std::to_string(body.size()) +
               "\"/></entry>";
        routes.Set(path, {std::move(body), "application/epub+zip", "\"v1\"", ""});
      }
      routes.Set("/page" + std::to_string(p) + ".xml",
                 {xml + "</feed>", "application/atom+xml", "", ""});
    }
  }
  config::Source Source() { return {"Bench", server.URL("/page0.xml"), "", ""}; }

  int books;
  FileRoutes routes;
  HttpServer server{routes.Handler()};
};

struct Run {
  double seconds = 0;
  double cpu = 0;  // user and system time of this process (client and server)
  app::Counts counts;
};

double cpuSeconds() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

Run syncOnce(device::Device& dev, Catalog& cat) {
  http::Options options;
  options.timeout = std::chrono::seconds(60);
  catalog::Client client(options);
  http::Client downloads(options);
  app::limiter lim;
  auto t0 = Steady::now();
  double c0 = cpuSeconds();
  Run r;
  r.counts = app::syncFeed(Context::Background(), dev, client, downloads, cat.Source(),
                           app::SyncMode::kDownload, lim, 1 << 20);
  r.seconds = std::chrono::duration<double>(Steady::now() - t0).count();
  r.cpu = cpuSeconds() - c0;
  return r;
}

// One first sync in a child process, as a sync is a process of its own:
// nothing a former round loaded or allocated is still about. The catalog's
// server stays in this process. The child's own wall and CPU time, or a
// zero Run when it failed.
Run childSync(Catalog& cat, bool record, int n) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string dir = makeDir();
    Run r;
    if (record) {
      device::Noop dev(dir, devNull());
      r = syncOnce(dev, cat);
    } else {
      Stateless dev(dir, devNull());
      r = syncOnce(dev, cat);
    }
    if (r.counts.fresh != n) std::fprintf(stderr, "first sync: %ld new\n", long(r.counts.fresh));
    fs::remove_all(dir);
    double out[2] = {r.seconds, r.cpu};
    bool sent = write(fds[1], out, sizeof out) == static_cast<ssize_t>(sizeof out);
    // No destructors: the server's thread is not in this process.
    _exit(sent ? 0 : 1);
  }
  close(fds[1]);
  double in[2] = {0, 0};
  Run r;
  if (pid > 0 && read(fds[0], in, sizeof in) == static_cast<ssize_t>(sizeof in)) {
    r.seconds = in[0];
    r.cpu = in[1];
  }
  close(fds[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return r;
}

// (a) first syncs, the two sides one after the other in each round and in
// turns first, each in a process of its own. The ratio is the median of
// the rounds' ratios: load that comes and goes on the machine touches both
// sides of a round alike. CPU time is the syncing process's own.
void firstSync(int n) {
  Catalog cat(n);
  const char* only = std::getenv("RECORD_BENCH_ONLY");
  const char* rounds = std::getenv("RECORD_BENCH_ROUNDS");
  const int kRounds = rounds != nullptr && std::atoi(rounds) > 0 ? std::atoi(rounds) : 11;
  std::vector<double> with, without, with_cpu, without_cpu, ratio, cpu_ratio;
  for (int rep = 0; rep < kRounds; ++rep) {
    Run runs[2];  // [0] without, [1] with
    for (bool record :
         rep % 2 == 0 ? std::vector<bool>{true, false} : std::vector<bool>{false, true}) {
      if (only != nullptr && (std::string_view(only) == "with") != record) continue;
      runs[record] = childSync(cat, record, n);
    }
    if (runs[1].seconds > 0) {
      with.push_back(runs[1].seconds);
      with_cpu.push_back(runs[1].cpu);
    }
    if (runs[0].seconds > 0) {
      without.push_back(runs[0].seconds);
      without_cpu.push_back(runs[0].cpu);
    }
    if (runs[0].seconds > 0 && runs[1].seconds > 0) {
      ratio.push_back(runs[1].seconds / runs[0].seconds);
      cpu_ratio.push_back(runs[1].cpu / runs[0].cpu);
    }
  }
  std::printf(
      "(a) first sync of %d books, %d rounds: with the record %.3f s, without %.3f s "
      "(medians)\n"
      "    ratio (median of the rounds' ratios) %.3f (goal <= 1.05); CPU %.3f\n"
      "    best: with the record %.3f s, without %.3f s; ratio %.3f\n",
      n, kRounds, median(with), median(without), median(ratio), median(cpu_ratio), best(with),
      best(without), best(without) > 0 ? best(with) / best(without) : 0);
}

// (b) a library of n recorded books, synced again.
void secondSync(int n) {
  Catalog cat(n);
  std::string dir = makeDir();
  {
    device::Noop dev(dir, devNull());
    Run first = syncOnce(dev, cat);
    if (first.counts.fresh != n) std::fprintf(stderr, "setup: %ld new\n", long(first.counts.fresh));
  }
  std::vector<double> with, without;
  for (int rep = 0; rep < 3; ++rep) {
    device::Noop dev(dir, devNull());
    Run r = syncOnce(dev, cat);
    if (r.counts.present != n)
      std::fprintf(stderr, "second sync: %ld present\n", long(r.counts.present));
    with.push_back(r.seconds);
    Stateless bare(dir, devNull());
    without.push_back(syncOnce(bare, cat).seconds);
  }
  std::printf(
      "(b) second sync of %d recorded books: %.3f s; by name and size alone %.3f s; ratio "
      "%.3f\n",
      n, median(with), median(without), median(with) / median(without));
  fs::remove_all(dir);
}

// Runs the program; its wall time, peak memory (KiB) and last line.
struct Program {
  double seconds = 0;
  long max_rss_kb = 0;
  std::string last;
};

Program runProgram(const std::string& lib, const std::string& feeds) {
  std::string out = lib + ".out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> argv = {OPDS_BINARY, "-local", lib, "-config", feeds};
  std::vector<char*> cargs;
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  auto t0 = Steady::now();
  pid_t pid = 0;
  Program p;
  if (posix_spawn(&pid, cargs[0], &actions, nullptr, cargs.data(), environ) != 0) return p;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  p.seconds = std::chrono::duration<double>(Steady::now() - t0).count();
  p.max_rss_kb = ru.ru_maxrss;
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) p.last = line;
  return p;
}

// (c) a 100 MB record of valid lines, and a binary one, under 20 books.
void bigRecords() {
  Catalog cat(20);
  std::string dir = makeDir();
  std::string feeds = dir + "/feeds.conf";
  std::ofstream(feeds) << "Bench | " << cat.server.URL("/page0.xml") << "\n";
  std::string lib = dir + "/lib";
  runProgram(lib, feeds);
  std::string record = lib + "/.opds/downloads.tsv";
  std::string small;
  {
    std::ifstream in(record, std::ios::binary);
    small.assign(std::istreambuf_iterator<char>(in), {});
  }
  Program base = runProgram(lib, feeds);

  constexpr size_t kBig = size_t{100} << 20;
  {
    std::ofstream out(record, std::ios::binary | std::ios::trunc);
    std::string chunk;
    for (int i = 0; chunk.size() < (1 << 20); ++i) {
      chunk += library::Record::Line(
          {"Bench", "urn:old:" + std::to_string(i), "epub",
           "http://old.example/books/" + std::to_string(i) + ".epub", "", 2000, 2100,
           "books/Old Author - Old Book " + std::to_string(i) + ".epub"});
    }
    for (size_t n = 0; n < kBig; n += chunk.size()) out << chunk;
    out << small;
  }
  Program valid = runProgram(lib, feeds);
  std::string after_valid = std::to_string(fs::file_size(record));
  {
    std::ofstream out(record, std::ios::binary | std::ios::trunc);
    std::string chunk(1 << 20, '\xa5');
    for (size_t n = 0; n < kBig; n += chunk.size()) out << chunk;
  }
  Program binary = runProgram(lib, feeds);
  std::printf(
      "(c) second sync of 20 books, as the program:\n"
      "    small record:          %.3f s, peak %ld KiB: %s\n"
      "    100 MB of valid lines: %.3f s, peak %ld KiB: %s (record afterwards %s bytes)\n"
      "    100 MB binary record:  %.3f s, peak %ld KiB: %s\n",
      base.seconds, base.max_rss_kb, base.last.c_str(), valid.seconds, valid.max_rss_kb,
      valid.last.c_str(), after_valid.c_str(), binary.seconds, binary.max_rss_kb,
      binary.last.c_str());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace opds

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 3000;
  std::string parts = argc > 2 ? argv[2] : "abc";
  // First, while this process is small: a child's peak memory counts the
  // parent's at the moment it was started.
  if (parts.find('c') != std::string::npos) opds::bigRecords();
  if (parts.find('a') != std::string::npos) opds::firstSync(n);
  if (parts.find('b') != std::string::npos) opds::secondSync(10000);
  return 0;
}
