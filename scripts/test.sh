#!/usr/bin/env bash
# Builds everything with warnings as errors and runs every test: the static
# ARM build for the e-reader (its tests under qemu, then a sync inside an
# empty root), the fuzz targets (about a minute each), address+undefined and
# thread sanitizer builds, and last the plain build.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
jobs=$(nproc)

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
