#!/usr/bin/env bash
# The program against a real calibre content server: starts the calibre
# fixture (scripts/calibre-fixture.sh: open, Basic and Digest servers on
# 127.0.0.1), runs the interop tests of BUILD (default: build) against it and
# stops the servers on every way out. Fails when calibre cannot be had.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
test_bin="$build/src/app/calibre_interop_test"
[ -x "$test_bin" ] || cmake --build "$build" -j"$(nproc)" --target calibre_interop_test

fixture=$(mktemp -d /tmp/opds-calibre-fixture-XXXXXX)
cleanup() {
  scripts/calibre-fixture.sh stop "$fixture" || true
  rm -rf "$fixture"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

scripts/calibre-fixture.sh start "$fixture" >/dev/null
set -a
# shellcheck disable=SC1091
. "$fixture/fixture.env"
set +a
"$test_bin"
