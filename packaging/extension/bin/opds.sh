#!/bin/sh
# Started from the extension launcher's menu (menu.json):
#
#   opds.sh sync | dry-run | browse
#
# sync and dry-run write every line of the program's output to sync.log in the
# extension folder and show it on the screen as it comes, through fbink when
# it is installed, else through the device's own eips. browse hands the screen
# to the program, which keeps its own log (opds.log).

EXT=$(cd "$(dirname "$0")/.." && pwd)
BIN=$EXT/opds
CONF=$EXT/feeds.conf
SYNC_LOG=$EXT/sync.log
LOCK=/tmp/opds-extension.lock

# The first run starts from the example, which lists no catalog yet; an
# existing feeds.conf is never replaced, so unpacking a new version over an
# old one keeps the user's catalogs.
if [ ! -e "$CONF" ] && [ -f "$EXT/feeds.conf.example" ]; then
  cp "$EXT/feeds.conf.example" "$CONF"
fi

# Same places as the program's browser looks in, then PATH.
FBINK=
for f in /mnt/us/libkh/bin/fbink /var/local/kmc/bin/fbink; do
  if [ -f "$f" ] && [ -x "$f" ]; then
    FBINK=$f
    break
  fi
done
[ -n "$FBINK" ] || FBINK=$(command -v fbink 2>/dev/null)

# Text grid of the screen: fbink reports it; eips' grid is smaller on every
# model, so a safe size is assumed.
ROWS=30
COLS=48
if [ -n "$FBINK" ]; then
  state=$("$FBINK" -e 2>/dev/null | tr ';' '\n')
  r=$(printf '%s\n' "$state" | sed -n 's/^ *MAXROWS=\([0-9][0-9]*\).*/\1/p')
  c=$(printf '%s\n' "$state" | sed -n 's/^ *MAXCOLS=\([0-9][0-9]*\).*/\1/p')
  [ -n "$r" ] && [ "$r" -gt 4 ] && ROWS=$r
  [ -n "$c" ] && [ "$c" -gt 10 ] && COLS=$c
fi
TOP=1
ROW=$TOP

clear_screen() {
  if [ -n "$FBINK" ]; then
    "$FBINK" -q -c >/dev/null 2>&1
  else
    eips -c >/dev/null 2>&1
  fi
  ROW=$TOP
}

# One line on the next free text rows; a full screen starts over at the top.
# fbink wraps a long line itself: its length in bytes is an upper bound of
# its characters, so the rows it takes are never underestimated. eips does
# not wrap, so the line is cut.
show() {
  if [ -n "$FBINK" ]; then
    rows=$(( (${#1} + COLS - 1) / COLS ))
    [ "$rows" -ge 1 ] || rows=1
    [ $((ROW + rows)) -le $((ROWS - 1)) ] || clear_screen
    "$FBINK" -q -y "$ROW" -- "$1" >/dev/null 2>&1
  else
    rows=1
    [ "$ROW" -lt $((ROWS - 1)) ] || clear_screen
    # A leading blank: eips would take a leading "-" for an option.
    eips 0 "$ROW" " $(printf '%s\n' "$1" | cut -c "1-$COLS")" >/dev/null 2>&1
  fi
  ROW=$((ROW + rows))
}

# One run at a time: a sync and a browser would fight over the power lock,
# wifi and the staging files of the same books.
take_lock() {
  if ! mkdir "$LOCK" 2>/dev/null; then
    other=$(cat "$LOCK/pid" 2>/dev/null)
    if [ -n "$other" ] && kill -0 "$other" 2>/dev/null; then
      show "opds is already running (process $other)"
      exit 1
    fi
    # Left behind by a run that was killed.
    rm -rf "$LOCK"
    mkdir "$LOCK" || exit 1
  fi
  echo $$ >"$LOCK/pid"
  trap 'rm -rf "$LOCK"' EXIT
  trap 'exit 1' INT TERM HUP
}

run_sync() {
  take_lock
  clear_screen
  : >"$SYNC_LOG"
  {
    "$BIN" -config "$CONF" "$@" 2>&1
    status=$?
    [ "$status" -eq 0 ] || echo "opds: exit status $status"
  } | while IFS= read -r line; do
    printf '%s\n' "$line" >>"$SYNC_LOG"
    show "$line"
  done
}

case $1 in
  sync) run_sync ;;
  dry-run) run_sync -dry-run ;;
  browse)
    take_lock
    "$BIN" -browse -config "$CONF" >/dev/null 2>&1
    ;;
  *)
    echo "usage: $0 sync|dry-run|browse" >&2
    exit 2
    ;;
esac
