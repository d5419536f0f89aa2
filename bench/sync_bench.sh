#!/usr/bin/env bash
# Sync benchmark: a catalog of 300 books over 10 pages (50 KB to 5 MB),
# served by nginx on 127.0.0.1. In one run it times
#   (a) a sync into an empty folder against one curl process fetching the
#       same 300 URLs over one connection, and
#   (b) a second sync, with every book present, against fetching the 10
#       feed pages alone,
# counts the TCP connections nginx saw per sync, and reads the sync's peak
# memory. Prints the ratios. Usage: bench/sync_bench.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
opds="$build/opds"
[ -x "$opds" ] || { echo "build the program first: cmake --build $build --target opds" >&2; exit 1; }
command -v nginx >/dev/null || { echo "needs nginx (apt-get install nginx-light)" >&2; exit 1; }
command -v curl >/dev/null || { echo "needs curl" >&2; exit 1; }

work=$(mktemp -d)
nginx_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null
  sleep 0.2
  rm -rf "$work"
}
trap cleanup EXIT

root="$work/www"
mkdir -p "$root/books" "$work/logs" "$work/tmp"

# Books: sizes spread from 50 KB to 5 MB, random bytes.
n=300
pages=10
per=$((n / pages))
for i in $(seq 1 $n); do
  size=$((50000 + (i * 7919 % n) * (5000000 - 50000) / (n - 1)))
  head -c "$size" /dev/urandom >"$root/books/b$i.epub"
done

for p in $(seq 1 $pages); do
  {
    echo '<?xml version="1.0" encoding="UTF-8"?>'
    echo '<feed xmlns="http://www.w3.org/2005/Atom"><id>urn:bench</id><title>Bench</title>'
    [ "$p" -lt "$pages" ] && echo "<link rel=\"next\" href=\"page$((p + 1)).xml\" type=\"application/atom+xml;profile=opds-catalog;kind=acquisition\"/>"
    for j in $(seq 1 $per); do
      i=$(((p - 1) * per + j))
      size=$(stat -c %s "$root/books/b$i.epub")
      echo "<entry><title>Book $i</title><id>urn:bench:$i</id><author><name>Author $((i % 17))</name></author>"
      echo "<summary>Benchmark book number $i.</summary>"
      echo "<link rel=\"http://opds-spec.org/image/thumbnail\" href=\"covers/$i.png\" type=\"image/png\"/>"
      echo "<link rel=\"http://opds-spec.org/acquisition/open-access\" href=\"books/b$i.epub\" type=\"application/epub+zip\" length=\"$size\"/>"
      echo "</entry>"
    done
    echo '</feed>'
  } >"$root/page$p.xml"
done

cat >"$work/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 256; }
http {
  log_format conn '\$connection \$request_uri \$status';
  access_log $work/logs/access.log conn;
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp;
  scgi_temp_path $work/tmp;
  keepalive_requests 10000;
  types { application/atom+xml xml; application/epub+zip epub; }
  server {
    listen 127.0.0.1:0;
    root $root;
  }
}
CONF
# nginx's workers run as an unprivileged user when started as root.
chmod -R a+rX "$work"
# nginx cannot listen on port 0; pick a free port.
port=$(for p in $(seq 18080 18180); do (exec 3<>/dev/tcp/127.0.0.1/$p) 2>/dev/null || { echo $p; break; }; done)
sed -i "s/listen 127.0.0.1:0;/listen 127.0.0.1:$port;/" "$work/nginx.conf"
nginx -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!
for _ in $(seq 1 100); do curl -s -o /dev/null "http://127.0.0.1:$port/page1.xml" && break; sleep 0.05; done
base="http://127.0.0.1:$port"
echo "bench | $base/page1.xml" >"$work/feeds.conf"

now() { date +%s.%N; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
conns() { awk '{print $1}' "$work/logs/access.log" | sort -u | wc -l; }

# Warm the page cache for both sides alike.
cat "$root"/books/* >/dev/null

# (a) curl over one connection against the sync into an empty folder.
urls=()
for i in $(seq 1 $n); do urls+=("$base/books/b$i.epub" -o "$work/curl/b$i.epub"); done
mkdir -p "$work/curl"
t0=$(now); curl -s "${urls[@]}"; t1=$(now)
curl_time=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
rm -rf "$work/curl"
# The sync flushes every book to storage before it takes its final name (so
# that a power cut never leaves a truncated book), while the next book
# downloads; curl leaves the bytes in the page cache. The same download
# followed by one flush is the like-for-like reference.
mkdir -p "$work/curl"
sync
t0=$(now); curl -s "${urls[@]}"; sync -f "$work/curl"; t1=$(now)
curl_sync_time=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
rm -rf "$work/curl"
sync

: >"$work/logs/access.log"
t0=$(now)
/usr/bin/time -f "%M" -o "$work/mem1" "$opds" -local "$work/lib" -config "$work/feeds.conf" >"$work/sync1.out"
t1=$(now)
sync_time=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
sync_conns=$(conns)
tail -n 1 "$work/sync1.out"

# (b) the feed pages alone against a sync that finds every book present.
page_urls=()
for p in $(seq 1 $pages); do page_urls+=("$base/page$p.xml" -o /dev/null); done
# Both sides are short: take the best of several runs of each.
best() { sort -g | head -n 1; }
pages_time=$(for _ in 1 2 3 4 5 6 7; do
  t0=$(now); curl -s "${page_urls[@]}"; t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }'
done | best)

: >"$work/logs/access.log"
/usr/bin/time -f "%M" -o "$work/mem2" "$opds" -local "$work/lib" -config "$work/feeds.conf" >"$work/sync2.out"
present_conns=$(conns)
present_time=$(for _ in 1 2 3 4 5 6 7; do
  t0=$(now); "$opds" -local "$work/lib" -config "$work/feeds.conf" >/dev/null; t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }'
done | best)
tail -n 1 "$work/sync2.out"

printf '(a) sync into an empty folder: %.3f s; curl, one connection: %.3f s; ratio %s (goal <= 1.0)\n' \
  "$sync_time" "$curl_time" "$(ratio "$sync_time" "$curl_time")"
printf '    curl, one connection, then a flush to storage: %.3f s; ratio %s\n' \
  "$curl_sync_time" "$(ratio "$sync_time" "$curl_sync_time")"
printf '(b) sync with every book present: %.3f s; the 10 pages alone: %.3f s; ratio %s (goal <= 1.0)\n' \
  "$present_time" "$pages_time" "$(ratio "$present_time" "$pages_time")"
echo "TCP connections to the server: first sync $sync_conns, second sync $present_conns (goal <= 2)"
echo "peak memory (max RSS): first sync $(cat "$work/mem1") KiB, second sync $(cat "$work/mem2") KiB; one feed page is $(stat -c %s "$root/page1.xml") bytes"
