#!/usr/bin/env bash
# Checks the house style first (check-style.sh), then builds everything
# with warnings as errors and runs every test: the static ARM build for the
# e-reader (its tests under qemu, then a sync inside an empty root), the
# fuzz targets (about a minute each), address+undefined and thread
# sanitizer builds, the plain build, and last the program against a real
# calibre content server. This full run is what CI calls.
#
#   scripts/test.sh           the full run
#   scripts/test.sh --quick   the plain build and its tests only, for the
#                             edit-test loop
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
for arg in "$@"; do
  case $arg in
    --quick) quick=1 ;;
    -h|--help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "test.sh: unknown argument $arg" >&2; exit 2 ;;
  esac
done

scripts/deps.sh
jobs=$(nproc)

if [[ $quick == 0 ]]; then
  # First, so that a style slip fails in a minute rather than after the
  # builds. clang-tidy needs only the plain build's compile_commands.json,
  # which check-style.sh configures when it is missing.
  echo "== style: file names, clang-format, clang-tidy's naming rule"
  style_start=$(date +%s)
  scripts/check-style.sh -p build
  echo "== style took $(( $(date +%s) - style_start ))s"
fi

if [[ $quick == 1 ]]; then
  echo "== plain build (quick)"
  cmake -S . -B build -DOPDS_WERROR=ON >/dev/null
  cmake --build build -j"$jobs"
  ctest --test-dir build --output-on-failure -j"$jobs" --timeout 300
  exit 0
fi

run_suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DOPDS_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 300
}

echo "== e-reader build: tests under qemu, then the end-to-end sync"
scripts/build-device.sh --tests
scripts/device-e2e.sh

echo "== fuzzing: every target for a bounded time"
fuzz_start=$(date +%s)
scripts/fuzz.sh
echo "== fuzzing took $(( $(date +%s) - fuzz_start ))s"

echo "== sanitizers: address,undefined"
run_suite build-asan -DOPDS_SANITIZE=address,undefined -DOPDS_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
echo "== sanitizer: thread"
TSAN_OPTIONS="halt_on_error=1" run_suite build-tsan -DOPDS_SANITIZE=thread -DOPDS_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
echo "== plain build"
run_suite build

echo "== interop: calibre content server"
started=$(date +%s)
# A large package: its first install is bounded apart from the tests.
timeout 1800 scripts/calibre-fixture.sh install
echo "interop: calibre present after $(( $(date +%s) - started )) s"
started=$(date +%s)
timeout 600 scripts/interop-calibre.sh build
echo "interop: library, servers and tests in $(( $(date +%s) - started )) s"
