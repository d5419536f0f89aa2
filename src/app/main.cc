/*
 * Program entry: parses the arguments and then prints usage and exits 0 for help, exits 2 after
 * printing the error and usage, or prints the version. Otherwise it calls run and exits 1 with its
 * error message on failure.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "app/flags.h"
#include "app/run.h"
#include "base/version.h"

int main(int argc, char** argv) {
  using opds::app::ParsedFlags;
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string program = argc > 0 ? argv[0] : "opds";
  // Drops any directory, so usage shows the bare program name.
  if (size_t slash = program.rfind('/'); slash != std::string::npos) program.erase(0, slash + 1);

  ParsedFlags parsed = opds::app::ParseFlags(args);
  switch (parsed.outcome) {
    case ParsedFlags::Outcome::kHelp:
      std::fputs(opds::app::Usage(program).c_str(), stderr);
      return 0;
    case ParsedFlags::Outcome::kError:
      std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), opds::app::Usage(program).c_str());
      return 2;
    case ParsedFlags::Outcome::kRun:
      break;
  }
  const auto& f = parsed.flags;
  if (f.version) {
    std::printf("%s\n", opds::version);
    return 0;
  }
  auto status = opds::app::run(f);
  // Flushes what run printed to stdout before any error reaches stderr.
  std::fflush(stdout);
  if (!status) {
    std::fprintf(stderr, "error: %s\n", status.error().message().c_str());
    return 1;
  }
  return 0;
}
