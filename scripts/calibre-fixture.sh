#!/usr/bin/env bash
# A real calibre content server on 127.0.0.1 for interoperability tests.
#
#   scripts/calibre-fixture.sh start DIR   installs calibre when missing (Debian's
#                                          package), builds a small library in DIR
#                                          and starts three servers on free ports:
#                                          open, Basic login, Digest login
#   scripts/calibre-fixture.sh stop DIR    stops the servers that start began
#   scripts/calibre-fixture.sh install     only installs calibre when missing
#
# start writes DIR/fixture.env for a test to source or read:
#   CALIBRE_OPEN_URL, CALIBRE_BASIC_URL, CALIBRE_DIGEST_URL  http://127.0.0.1:PORT
#   CALIBRE_USER, CALIBRE_PASS                               the login of both
#   CALIBRE_BOOKS                                            books with a file
#   CALIBRE_DIGEST_ACCESS_LOG                                the Digest server's access log
# The library holds the demo catalog's books: "Tides" (EPUB and AZW3, cover),
# "Orchard" (MOBI, cover), "Engines" (PDF), "Ledger" twice by two authors
# (EPUB), "Vĩnh Long" (EPUB, non-ASCII title) and "Empty Shelf" (no file).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cmd=${1:-}
dir=${2:-}

install_calibre() {
  command -v calibre-server >/dev/null && command -v ebook-convert >/dev/null && return 0
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing calibre" >&2
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends calibre >/dev/null
}
if [ "$cmd" = install ]; then
  install_calibre
  exit 0
fi
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop DIR, or $0 install" >&2; exit 2; }
mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"

# calibre's tools need no display, keep their settings inside DIR and, on
# separate copies of the library, may run side by side.
export QT_QPA_PLATFORM=offscreen
export CALIBRE_CONFIG_DIRECTORY="$dir/config"
export CALIBRE_NO_SI_DANGER_DANGER=1
export XDG_RUNTIME_DIR="$dir/runtime"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

stop() {
  [ -f "$dir/pids" ] || return 0
  while read -r pid; do
    kill "$pid" 2>/dev/null || true
  done <"$dir/pids"
  while read -r pid; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done <"$dir/pids"
  rm -f "$dir/pids"
}

if [ "$cmd" = stop ]; then
  stop
  exit 0
fi
[ "$cmd" = start ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }

install_calibre

demo="$root/demo/catalog"
src="$dir/src"
lib="$dir/library"
rm -rf "$src" "$lib" "$dir"/lib-* "$dir/users.sqlite"
mkdir -p "$src"

# MOBI and AZW3 made from the demo EPUBs.
ebook-convert "$demo/books/tides.epub" "$src/tides.azw3" >"$dir/convert.log" 2>&1
ebook-convert "$demo/books/orchard.epub" "$src/orchard.mobi" >>"$dir/convert.log" 2>&1

add() {  # add TITLE AUTHOR FILE [COVER]: prints the new book's id
  local cover=()
  [ -n "${4:-}" ] && cover=(--cover "$4")
  calibredb --library-path "$lib" add --duplicates --title "$1" --authors "$2" "${cover[@]}" "$3" \
    2>>"$dir/add.log" | sed -n 's/^Added book ids: //p'
}
tides=$(add "Tides" "Ann Example" "$demo/books/tides.epub" "$demo/covers/tides.png")
calibredb --library-path "$lib" add_format "$tides" "$src/tides.azw3" >>"$dir/add.log" 2>&1
add "Orchard" "Bea Sample" "$src/orchard.mobi" "$demo/covers/orchard.png" >/dev/null
add "Engines" "Cal Test" "$demo/books/engines.pdf" >/dev/null
add "Ledger" "Dee First" "$demo/books/ledger.epub" "$demo/covers/ledger.png" >/dev/null
cp "$demo/books/ledger.epub" "$src/ledger-second.epub"
add "Ledger" "Eve Second" "$src/ledger-second.epub" >/dev/null
add "Vĩnh Long" "Phạm Văn" "$demo/books/vinhlong.epub" "$demo/covers/vinhlong.png" >/dev/null
calibredb --library-path "$lib" add --empty --title "Empty Shelf" --authors "Nobody" >>"$dir/add.log" 2>&1

user=reader
pass='s3cret:pass'
calibre-server --userdb "$dir/users.sqlite" --manage-users -- add "$user" "$pass" </dev/null \
  >"$dir/users.log" 2>&1

# A free port for each server, chosen by the system.
ports=($(python3 -c '
import socket
socks = [socket.socket() for _ in range(3)]
for s in socks: s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in socks))'))

stop
serve() {  # serve NAME PORT ARGS...: one server on its own copy of the library
  local name=$1 port=$2
  shift 2
  cp -r "$lib" "$dir/lib-$name"
  calibre-server --listen-on 127.0.0.1 --port "$port" --access-log "$dir/access-$name.log" \
    "$@" "$dir/lib-$name" \
    >"$dir/server-$name.log" 2>&1 &
  echo $! >>"$dir/pids"
}
serve open "${ports[0]}"
serve basic "${ports[1]}" --userdb "$dir/users.sqlite" --enable-auth --auth-mode basic
serve digest "${ports[2]}" --userdb "$dir/users.sqlite" --enable-auth --auth-mode digest

for port in "${ports[@]}"; do
  up=""
  for _ in $(seq 120); do
    code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/opds" || true)
    if [ "$code" = 200 ] || [ "$code" = 401 ]; then up=1; break; fi
    sleep 0.5
  done
  if [ -z "$up" ]; then
    echo "calibre-server on port $port did not come up:" >&2
    cat "$dir"/server-*.log >&2
    stop
    exit 1
  fi
done

cat >"$dir/fixture.env" <<EOF
CALIBRE_OPEN_URL=http://127.0.0.1:${ports[0]}
CALIBRE_BASIC_URL=http://127.0.0.1:${ports[1]}
CALIBRE_DIGEST_URL=http://127.0.0.1:${ports[2]}
CALIBRE_USER=$user
CALIBRE_PASS=$pass
CALIBRE_BOOKS=6
CALIBRE_DIGEST_ACCESS_LOG=$dir/access-digest.log
EOF
cat "$dir/fixture.env"
