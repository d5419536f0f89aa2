#!/usr/bin/env bash
# Builds the program and runs a sync off-device, into ./library (or
# $OPDS_LIBRARY). With a feeds file as the first argument it syncs those
# catalogs; without one it serves the bundled demo catalog on 127.0.0.1 and
# syncs that. Further arguments go to the program (-dry-run, -limit N).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target opds opds-demo-server >/dev/null

library="${OPDS_LIBRARY:-library}"
if [ $# -gt 0 ] && [ -f "$1" ]; then
  feeds="$1"
  shift
  exec build/opds -local "$library" -config "$feeds" "$@"
fi

work=$(mktemp -d)
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

build/opds-demo-server demo/catalog >"$work/port" &
server=$!
for _ in $(seq 1 100); do
  [ -s "$work/port" ] && break
  sleep 0.05
done
port=$(head -n 1 "$work/port")
cat >"$work/feeds.conf" <<CONF
# The bundled demo catalog, served on loopback for this run.
opds demo | http://127.0.0.1:$port/root.xml
CONF
echo "serving the demo catalog on http://127.0.0.1:$port/root.xml; books go to $library/"
build/opds -local "$library" -config "$work/feeds.conf" "$@"
