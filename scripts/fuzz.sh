#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ with clang's libFuzzer and the address and
# undefined-behaviour sanitizers, and runs each for a bounded time from its
# seeds; fails on the first finding (a crash, a sanitizer report, a broken
# promise, a time-out or a memory blow-up on one input).
#
#   scripts/fuzz.sh                 # every target, 60 s each
#   FUZZ_SECONDS=600 scripts/fuzz.sh feed names
#
# Builds into build-fuzz/ (FUZZ_BUILD=DIR for another folder). A finding is
# kept there as crash-*, leak-*, timeout-* or oom-*, and replays with
#   build-fuzz/TARGET_fuzz build-fuzz/crash-...
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

SECONDS_EACH=${FUZZ_SECONDS:-60}
OUT=${FUZZ_BUILD:-build-fuzz}
ALL=(feed opensearch uri config touch names)
TARGETS=("$@")
[ ${#TARGETS[@]} -eq 0 ] && TARGETS=("${ALL[@]}")

CXX=${FUZZ_CXX:-clang++}
if ! command -v "$CXX" >/dev/null; then
  echo "fuzz: $CXX not found (scripts/deps.sh installs clang)" >&2
  exit 1
fi

# The program's sources the targets reach; nothing that talks to the
# network or the device.
SOURCES=(
  $(cd src && ls base/*.cc | grep -v '_test\.cc$')
  catalog/feed.cc catalog/format.cc catalog/search.cc catalog/uri.cc catalog/xml_reader.cc
  config/config.cc ui/evdev.cc library/name.cc library/record.cc device/device.cc device/noop.cc
)
FLAGS=(-std=c++20 -O1 -g -fno-omit-frame-pointer -Isrc -DOPDS_VERSION=\"fuzz\"
  -fsanitize=address,undefined -fno-sanitize-recover=undefined)
LIBS=(-lexpat -lcrypto -lpthread)

mkdir -p "$OUT/obj"
objects=()
for src in "${SOURCES[@]}"; do
  obj=$OUT/obj/${src//\//_}.o
  if [ ! -e "$obj" ] || [ "src/$src" -nt "$obj" ] || [ "$0" -nt "$obj" ] ||
     [ -n "$(find src -name '*.h' -newer "$obj" -print -quit)" ]; then
    "$CXX" "${FLAGS[@]}" -fsanitize=fuzzer-no-link -c "src/$src" -o "$obj"
  fi
  objects+=("$obj")
done

failed=()
for t in "${TARGETS[@]}"; do
  if [ ! -e "fuzz/${t}_fuzz.cc" ]; then
    echo "fuzz: no target $t (have: ${ALL[*]})" >&2
    exit 2
  fi
  bin=$OUT/${t}_fuzz
  "$CXX" "${FLAGS[@]}" -fsanitize=fuzzer "fuzz/${t}_fuzz.cc" "${objects[@]}" "${LIBS[@]}" -o "$bin"

  # A working corpus of its own, grown from the seeds; the seeds stay as
  # they are in the tree.
  corpus=$OUT/corpus/$t
  mkdir -p "$corpus"
  echo "== fuzz $t (${SECONDS_EACH}s)"
  if ! "$bin" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -print_final_stats=0 -artifact_prefix="$OUT/" "$corpus" "fuzz/seeds/$t" \
      >"$OUT/$t.log" 2>&1; then
    tail -n 40 "$OUT/$t.log" >&2
    failed+=("$t")
  else
    grep -E '^Done [0-9]+ runs' "$OUT/$t.log" | tail -n 1 || true
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in: ${failed[*]} (artifacts in $ROOT/$OUT)" >&2
  exit 1
fi
echo "fuzz: no findings"
