#!/bin/bash
# End-to-end check of the device build, as root (chroot):
#
#   scripts/device-e2e.sh [BINARY]
#
# Runs the static ARM binary (default build-arm/bin/opds, as made by
# scripts/build-device.sh) through qemu-arm-static inside an otherwise empty
# root: no libraries, no /etc, /proc or /dev; the kernel reports 3.0.35, as
# the older e-readers do. In it:
#   1. -version prints the version of CMakeLists.txt;
#   2. a dry run over a catalog served on 127.0.0.1 downloads nothing;
#   3. a sync downloads every book of the catalog, without failures;
#   4. a second sync finds every book present and downloads nothing;
#   5. over HTTPS, with no certificate store in the root, a sync verifies the
#      server with the CA bundle beside the binary, and fails without it;
# and, all along, the binary opens no shared object (no NSS modules: names
# are resolved by c-ares, which reads /etc/hosts and the like itself).
#
# The catalog: the bundled demo catalog (demo/catalog, root feed /root.xml),
# served by build/opds-demo-server when that is built, else by python3's
# static file server. OPDS_E2E_CATALOG=DIR serves another folder (root feed
# at OPDS_E2E_FEED, default /root.xml); OPDS_E2E_CATALOG=mini a generated
# catalog of three books on two pages.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${1:-$ROOT/build-arm/bin/opds}
KERNEL=${OPDS_E2E_KERNEL:-3.0.35}
QEMU=$(command -v qemu-arm-static || true)

fail() {
  echo "device-e2e: FAIL: $*" >&2
  exit 1
}
step() { printf '== %s\n' "$*"; }

[[ -f $BIN ]] || fail "no binary at $BIN (run scripts/build-device.sh)"
[[ -n $QEMU ]] || fail "qemu-arm-static not found (apt-get install qemu-user-static)"
[[ $(id -u) == 0 ]] || fail "chroot needs root"
command -v python3 >/dev/null || fail "python3 not found"

WORK=$(mktemp -d /tmp/opds-e2e.XXXXXX)
SERVER_PID=
TLS_PID=
cleanup() {
  local pid
  for pid in $SERVER_PID $TLS_PID; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$WORK"
}
trap cleanup EXIT

# The empty root: the emulator, the binary in the extension folder of the
# device, the feeds file, a library folder.
JAIL=$WORK/root
EXT=/mnt/us/extensions/opds
mkdir -p "$JAIL/library" "$JAIL$EXT"
cp "$QEMU" "$JAIL/qemu"
cp "$BIN" "$JAIL$EXT/opds"
chmod 0755 "$JAIL$EXT/opds"

# Runs the binary in the root with its system calls logged to TRACE (inside
# the root); prints its output and stores it in OUT. Fails on a non-zero exit
# status and on any attempt to load a shared object.
jail() {
  local name=$1 out=$2 trace=$3 status=0
  shift 3
  rm -f "$JAIL/trace.log"
  QEMU_UNAME=$KERNEL QEMU_LOG=strace QEMU_LOG_FILENAME=/trace.log \
    chroot "$JAIL" /qemu "$EXT/opds" "$@" >"$out" 2>&1 || status=$?
  mv "$JAIL/trace.log" "$trace"
  cat "$out"
  if grep -E '^[0-9]+ (open|openat)\(.*(\.so[."]|/ld\.so)' "$trace"; then
    fail "$name: the binary looked for shared objects (see above)"
  fi
  [[ $status == 0 ]] || fail "$name: exit status $status"
}

# A small catalog: an acquisition feed of two pages linked by "next", with
# books in several formats, with and without a stated length.
make_catalog() {
  local dir=$1
  mkdir -p "$dir/books"
  head -c 3000 /dev/urandom >"$dir/books/first.azw3"
  head -c 2000 /dev/urandom >"$dir/books/first.epub"
  head -c 4000 /dev/urandom >"$dir/books/second.pdf"
  head -c 5000 /dev/urandom >"$dir/books/third.epub"
  local acq='type="application/atom+xml;profile=opds-catalog;kind=acquisition"'
  cat >"$dir/catalog.xml" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<feed xmlns="http://www.w3.org/2005/Atom">
  <id>urn:e2e:root</id>
  <title>E2E catalog</title>
  <updated>2024-01-01T00:00:00Z</updated>
  <link rel="self" href="/catalog.xml" $acq/>
  <link rel="next" href="/page2.xml" $acq/>
  <entry>
    <title>First Book</title>
    <author><name>Ann Author</name></author>
    <id>urn:e2e:1</id>
    <updated>2024-01-01T00:00:00Z</updated>
    <link rel="http://opds-spec.org/acquisition" href="/books/first.epub"
          type="application/epub+zip" length="2000"/>
    <link rel="http://opds-spec.org/acquisition" href="/books/first.azw3"
          type="application/vnd.amazon.mobi8-ebook" length="3000"/>
  </entry>
  <entry>
    <title>Second: A Report</title>
    <id>urn:e2e:2</id>
    <updated>2024-01-01T00:00:00Z</updated>
    <link rel="http://opds-spec.org/acquisition/open-access" href="books/second.pdf"
          type="application/pdf"/>
  </entry>
</feed>
EOF
  cat >"$dir/page2.xml" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<feed xmlns="http://www.w3.org/2005/Atom">
  <id>urn:e2e:root</id>
  <title>E2E catalog, page 2</title>
  <updated>2024-01-01T00:00:00Z</updated>
  <entry>
    <title>Third Book</title>
    <author><name>Bo Writer</name></author>
    <id>urn:e2e:3</id>
    <updated>2024-01-01T00:00:00Z</updated>
    <link rel="http://opds-spec.org/acquisition" href="/books/third.epub"
          type="application/epub+zip" length="5000"/>
  </entry>
</feed>
EOF
}

# Serves a folder over HTTPS on 127.0.0.1 at a free port with a certificate
# of a CA made here ($WORK/tls/ca.crt); sets TLS_PORT.
serve_tls() {
  local dir=$1 tls=$WORK/tls log=$WORK/tls-server.log
  mkdir -p "$tls"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=opds e2e CA" \
    -keyout "$tls/ca.key" -out "$tls/ca.crt" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" \
    -keyout "$tls/server.key" -out "$tls/server.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\n' >"$tls/ext.cnf"
  openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.crt" -CAkey "$tls/ca.key" \
    -CAcreateserial -days 2 -extfile "$tls/ext.cnf" -out "$tls/server.crt" 2>/dev/null
  cat >"$tls/serve.py" <<'EOF'
import functools, http.server, ssl, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[2] + "/server.crt", sys.argv[2] + "/server.key")
server.socket = ctx.wrap_socket(server.socket, server_side=True)
print(server.server_address[1])
server.serve_forever()
EOF
  python3 -u "$tls/serve.py" "$dir" "$tls" >"$log" 2>&1 &
  TLS_PID=$!
  TLS_PORT=
  for _ in $(seq 50); do
    TLS_PORT=$(sed -n 's/^\([0-9][0-9]*\)$/\1/p' "$log" | head -n1)
    [[ -n $TLS_PORT ]] && return
    sleep 0.1
  done
  fail "HTTPS server did not start: $(cat "$log")"
}

# Serves a folder on 127.0.0.1 at a free port; sets PORT.
serve() {
  local dir=$1 log=$WORK/server.log demo=${OPDS_DEMO_SERVER:-$ROOT/build/opds-demo-server}
  if [[ -x $demo ]]; then
    "$demo" "$dir" >"$log" 2>&1 &
  else
    python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$dir" >"$log" 2>&1 &
  fi
  SERVER_PID=$!
  PORT=
  for _ in $(seq 50); do
    PORT=$(sed -n -e 's/^\([0-9][0-9]*\)$/\1/p' -e 's/.* port \([0-9][0-9]*\).*/\1/p' "$log" | head -n1)
    [[ -n $PORT ]] && return
    sleep 0.1
  done
  fail "catalog server did not start: $(cat "$log")"
}

# The numbers of the summary line: "done: N new, P already present, F failed".
summary() {
  sed -n 's/^done: \([0-9]*\) new, \([0-9]*\) already present, \([0-9]*\) failed.*/\1 \2 \3/p' "$1" | tail -n1
}

# Book files in the library: staging files of unfinished downloads and the
# program's record of downloads (the hidden .opds folder) excluded.
count_books() {
  find "$JAIL/library" -path "$JAIL/library/.opds" -prune -o \
    -type f ! -name '*.part' ! -name '*.part.meta' -print | wc -l
}

step "binary: $(file -b "$BIN")"
if readelf -l "$BIN" 2>/dev/null | grep -q INTERP; then
  fail "the binary asks for a program interpreter: not static"
fi

step "-version in an empty root, kernel $KERNEL"
want_version=$(sed -n 's/^project(opds VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")
jail -version "$WORK/version.out" "$WORK/version.trace" -version
[[ $(cat "$WORK/version.out") == "$want_version" ]] ||
  fail "-version printed '$(cat "$WORK/version.out")', want '$want_version'"

CATALOG=${OPDS_E2E_CATALOG:-$ROOT/demo/catalog}
FEED=${OPDS_E2E_FEED:-/root.xml}
EXPECTED=
if [[ $CATALOG == mini ]]; then
  CATALOG=$WORK/catalog
  FEED=/catalog.xml
  make_catalog "$CATALOG"
  EXPECTED=3
fi
[[ -d $CATALOG ]] || fail "no catalog folder $CATALOG"
serve "$CATALOG"
printf 'E2E|http://127.0.0.1:%s%s\n' "$PORT" "$FEED" >"$JAIL/feeds.conf"
step "catalog at http://127.0.0.1:$PORT$FEED"

step "dry run"
jail "dry run" "$WORK/dry.out" "$WORK/dry.trace" -local /library -config /feeds.conf -dry-run
read -r new present failed <<<"$(summary "$WORK/dry.out")" || true
[[ -n ${new:-} ]] || fail "dry run printed no summary line"
[[ $new -gt 0 && $present == 0 && $failed == 0 ]] ||
  fail "dry run: $new new, $present present, $failed failed; want some new, none present or failed"
[[ $(count_books) == 0 ]] || fail "dry run wrote book files"
[[ -z $EXPECTED || $new == "$EXPECTED" ]] || fail "dry run: $new new, want $EXPECTED"
BOOKS=$new

step "sync"
jail sync "$WORK/sync1.out" "$WORK/sync1.trace" -local /library -config /feeds.conf
read -r new present failed <<<"$(summary "$WORK/sync1.out")" || true
[[ -n ${new:-} ]] || fail "sync printed no summary line"
[[ $new == "$BOOKS" && $present == 0 && $failed == 0 ]] ||
  fail "sync: $new new, $present present, $failed failed; want $BOOKS new"
[[ $(count_books) == "$BOOKS" ]] ||
  fail "sync: $(count_books) book files in the library, want $BOOKS"
[[ $(wc -l <"$JAIL/library/.opds/downloads.tsv") == "$BOOKS" ]] ||
  fail "sync: the record of downloads does not list the $BOOKS books"
(cd "$JAIL/library" && find . -type f -printf '  %p %s\n' | LC_ALL=C sort)

step "second sync"
jail "second sync" "$WORK/sync2.out" "$WORK/sync2.trace" -local /library -config /feeds.conf
read -r new present failed <<<"$(summary "$WORK/sync2.out")" || true
[[ -n ${new:-} ]] || fail "second sync printed no summary line"
[[ $new == 0 && $present == "$BOOKS" && $failed == 0 ]] ||
  fail "second sync: $new new, $present present, $failed failed; want $BOOKS present"

step "HTTPS with the CA bundle beside the binary"
serve_tls "$CATALOG"
cp "$WORK/tls/ca.crt" "$JAIL$EXT/ca-certificates.crt"
printf 'E2E TLS|https://127.0.0.1:%s%s\n' "$TLS_PORT" "$FEED" >"$JAIL/feeds-tls.conf"
mkdir -p "$JAIL/library-tls"
jail "HTTPS sync" "$WORK/tls1.out" "$WORK/tls1.trace" -local /library-tls -config /feeds-tls.conf
read -r new present failed <<<"$(summary "$WORK/tls1.out")" || true
[[ ${new:-} == "$BOOKS" && $present == 0 && $failed == 0 ]] ||
  fail "HTTPS sync: ${new:-?} new, ${present:-?} present, ${failed:-?} failed; want $BOOKS new"

step "HTTPS without a CA bundle must fail"
rm "$JAIL$EXT/ca-certificates.crt"
rm -rf "$JAIL/library-tls"
mkdir -p "$JAIL/library-tls"
jail "HTTPS sync without bundle" "$WORK/tls2.out" "$WORK/tls2.trace" -local /library-tls -config /feeds-tls.conf
read -r new present failed <<<"$(summary "$WORK/tls2.out")" || true
[[ ${new:-} == 0 && ${failed:-0} -gt 0 ]] ||
  fail "HTTPS sync without bundle: ${new:-?} new, ${failed:-?} failed; want nothing fetched"
grep -q 'certificate' "$WORK/tls2.out" || fail "HTTPS sync without bundle: no certificate error shown"

# For the record: system calls younger than Linux 3.0 that the sync made. The
# C library and OpenSSL fall back when an old kernel lacks them.
newer=$(grep -oE '^[0-9]+ [a-z0-9_]+\(' "$WORK/sync1.trace" | sed 's/^[0-9]* //; s/($//' |
  sort -u | grep -xE 'getrandom|statx|clone3|close_range|faccessat2|rseq|futex_time64|clock_gettime64|clock_nanosleep_time64|ppoll_time64|pselect6_time64|recvmmsg_time64|semtimedop_time64|utimensat_time64|timerfd_settime64|timerfd_gettime64|epoll_pwait2|memfd_create|copy_file_range|renameat2|process_vm_readv|process_vm_writev|kcmp|finit_module|sched_setattr|sched_getattr|seccomp|execveat|membarrier|mlock2|preadv2|pwritev2|pkey_mprotect|io_pgetevents|pidfd_open|pidfd_send_signal|openat2|epoll_pwait2' |
  tr '\n' ' ' || true)
step "system calls newer than Linux 3.0 seen: ${newer:-none}"
step "device-e2e: PASS ($BOOKS books)"
