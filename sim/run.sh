#!/usr/bin/env bash
# Runs scripted sessions on the simulated e-reader, as root:
#
#   sim/run.sh [-o OUTDIR] [SCENARIO.scn ...]     (default: every sim/scenarios/*.scn)
#
# For each scenario it lays out a fresh simulated device (below), serves the
# demo catalog on 127.0.0.1, and runs opds-sim-driver in a private mount
# namespace, where the device's root folder holds the machine's /usr, /etc
# and /proc bound read-only beside the simulated files; the programs the
# scenario starts run chrooted into it, so that the program's fixed paths
# (/dev/fb0, /proc/bus/input/devices, /mnt/us/..., /usr/java/lib/fonts)
# lead to the simulated ones and the machine's own are never touched.
#
# The simulated device: an 8-bit grey framebuffer file (1236 x 1648 visible,
# rows of 1248 bytes) with its sysfs modes and virtual_size; an input-devices
# list naming a multi-touch screen at /dev/input/event1, a pipe the driver
# writes taps into; DejaVu fonts under the e-reader's font names; fbink-sim
# at /mnt/us/libkh/bin/fbink; the extension folder as packaged (wrapper
# script, menu, the program) with a feeds file naming the demo catalog;
# stand-ins for the e-reader's lipc-set-prop, lipc-get-prop and dbus-send.
#
# Output: OUTDIR/NAME/ (default build/sim-frames/NAME/) holds the frames the
# scenario saved (shot steps), every full refresh as refresh-NNNN.png, the
# logs (opds.log, fbink.log, sync.log) and the output of each process.
#
# Environment: OPDS_BUILD (build folder, default build), OPDS_ARM_BIN (the
# e-reader's ARM build, default build-arm/bin/opds; set but empty: none; its
# scenario is skipped without it or without qemu-arm-static), OPDS_SIM_REQUIRED=1 (fail instead
# of skipping where mount namespaces are not allowed; CI=true does the same).
#
# Exit status: 0 all passed (or skipped), 1 a scenario failed, 77 nothing
# could run here (not root, or no mount namespaces).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)

# --- inside the private mount namespace ---------------------------------
# sim/run.sh --inside DEVICE OUT SCENARIO: binds the machine's system folders
# into the device root and runs the driver.
if [[ ${1:-} == --inside ]]; then
  dev=$2 out=$3 scenario=$4
  # The binds below must never land in the machine's own mount namespace.
  here=$(readlink /proc/self/ns/mnt)
  if [[ -z ${OPDS_SIM_HOST_NS:-} || -z $here || $here == "$OPDS_SIM_HOST_NS" ]]; then
    echo "sim: --inside is for a private mount namespace (sim/run.sh makes one)" >&2
    exit 1
  fi
  mount --make-rprivate / 2>/dev/null || true
  ro_bind() {
    mkdir -p "$2"
    mount --rbind "$1" "$2"
    mount -o remount,bind,ro "$2" 2>/dev/null || true
  }
  for top in /bin /sbin /lib /lib32 /lib64 /libx32; do
    if [[ -L $top ]]; then
      ln -sfn "$(readlink "$top")" "$dev$top"
    elif [[ -d $top ]]; then
      ro_bind "$top" "$dev$top"
    fi
  done
  for sub in /usr/*; do
    [[ $sub == /usr/java ]] && continue
    [[ -d $sub && ! -L $sub ]] && ro_bind "$sub" "$dev$sub"
  done
  ro_bind /etc "$dev/etc"
  for node in null zero random urandom; do
    : >"$dev/dev/$node"
    mount --bind "/dev/$node" "$dev/dev/$node"
  done
  mkdir -p "$dev/proc"
  mount -t proc proc "$dev/proc" 2>/dev/null || mount --rbind /proc "$dev/proc"
  mount --bind "$dev/sim/input-devices" "$dev/proc/bus/input/devices"
  export PATH=/sim/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin
  export HOME=/tmp LANG=C.UTF-8
  export FBINK_SIM_LOG=/sim/fbink.log FBINK_SIM_FRAMES=/sim/frames
  exec "$OPDS_BUILD_ABS/opds-sim-driver" --root "$dev" --out "$out" \
    --fbink "$OPDS_BUILD_ABS/fbink-sim" "$scenario"
fi

# --- outside ------------------------------------------------------------
OUT=$ROOT/build/sim-frames
if [[ ${1:-} == -o ]]; then
  OUT=$(realpath -m "$2")
  shift 2
fi
BUILD=$(realpath -m "${OPDS_BUILD:-$ROOT/build}")
ARM_BIN=${OPDS_ARM_BIN-$ROOT/build-arm/bin/opds}
scenarios=("$@")
[[ ${#scenarios[@]} -gt 0 ]] || scenarios=("$ROOT"/sim/scenarios/*.scn)

skip_or_fail() {
  if [[ ${OPDS_SIM_REQUIRED:-} == 1 || ${CI:-} == true ]]; then
    echo "sim: FAIL: $* (required here: CI or OPDS_SIM_REQUIRED=1)" >&2
    exit 1
  fi
  echo "sim: SKIPPED: $*" >&2
  exit 77
}
[[ $(id -u) == 0 ]] || skip_or_fail "the simulator needs root (a private mount namespace and chroot)"
command -v unshare >/dev/null || skip_or_fail "unshare (util-linux) is not installed"
unshare --mount --propagation private true 2>/dev/null ||
  skip_or_fail "private mount namespaces are not allowed here"
for bin in opds fbink-sim opds-sim-driver opds-sim-touch-echo opds-demo-server; do
  [[ -x $BUILD/$bin ]] || { echo "sim: $BUILD/$bin is missing (build it first)" >&2; exit 1; }
done
FONT=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
BOLD=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf
[[ -f $FONT ]] || { echo "sim: $FONT is missing (apt-get install fonts-dejavu-core)" >&2; exit 1; }

started=$(date +%s)
WORK=$BUILD/sim-run
# A bind left in this namespace (it never should be) would make the removal
# reach into the machine's own folders.
if grep -q " $WORK/" /proc/self/mountinfo; then
  echo "sim: something is mounted under $WORK; unmount it first" >&2
  exit 1
fi
rm -rf --one-file-system "$WORK"
mkdir -p "$WORK" "$OUT"
server=
cleanup() {
  if [[ -n $server ]]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
}
trap cleanup EXIT

# The demo catalog on loopback; its first output line is the port.
"$BUILD/opds-demo-server" "$ROOT/demo/catalog" >"$WORK/server.out" 2>&1 &
server=$!
port=
for _ in $(seq 1 100); do
  port=$(sed -n '1s/^\([0-9][0-9]*\)$/\1/p' "$WORK/server.out")
  [[ -n $port ]] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.05
done
[[ -n $port ]] || { echo "sim: the demo server did not start: $(cat "$WORK/server.out")" >&2; exit 1; }
echo "sim: demo catalog at http://127.0.0.1:$port/root.xml"

# A fresh device tree for one scenario.
make_device() {
  local dev=$1 ext=$1/mnt/us/extensions/opds
  mkdir -p "$dev"/{dev/input,sys/class/graphics/fb0,tmp,sim/bin,sim/frames,usr/java/lib/fonts}
  mkdir -p "$dev"/mnt/us/{libkh/bin,documents} "$ext/bin" "$ext/covers"
  chmod 1777 "$dev/tmp"
  echo "U:1236x1648p-0" >"$dev/sys/class/graphics/fb0/modes"
  echo "1248,1648" >"$dev/sys/class/graphics/fb0/virtual_size"
  head -c $((1248 * 1648)) /dev/zero | tr '\0' '\377' >"$dev/dev/fb0"
  mkfifo "$dev/dev/input/event1"
  : >"$dev/sim/input-devices"
  : >"$dev/sim/fbink.log"
  # Free fonts under the e-reader's names; its own fonts are never used.
  ln -s "$FONT" "$dev/usr/java/lib/fonts/Bookerly-Regular.ttf"
  ln -s "$FONT" "$dev/usr/java/lib/fonts/Amazon-Ember-Regular.ttf"
  ln -s "$BOLD" "$dev/usr/java/lib/fonts/AmazonEmberBold-Regular.ttf"
  install -m 0755 "$BUILD/fbink-sim" "$dev/mnt/us/libkh/bin/fbink"
  install -m 0755 "$BUILD/opds-sim-touch-echo" "$dev/sim/bin/opds-sim-touch-echo"
  # The extension as packaged.
  install -m 0755 "$BUILD/opds" "$ext/opds"
  [[ -n $ARM_BIN && -f $ARM_BIN ]] && install -m 0755 "$ARM_BIN" "$ext/opds-arm"
  install -m 0755 "$ROOT/packaging/extension/bin/opds.sh" "$ext/bin/opds.sh"
  install -m 0644 "$ROOT/packaging/extension/menu.json" "$ROOT/packaging/extension/feeds.conf.example" "$ext/"
  sed "s/@VERSION@/sim/" "$ROOT/packaging/extension/config.xml" >"$ext/config.xml"
  cat >"$ext/feeds.conf" <<CONF
# The demo catalog on loopback; the network probe too stays on loopback.
probe = 127.0.0.1:$port
opds demo | http://127.0.0.1:$port/root.xml
CONF
  # Two catalogs, so that the browser starts on the list of catalogs (with
  # one it opens that catalog at once).
  cat >"$dev/sim/feeds-two.conf" <<CONF
probe = 127.0.0.1:$port
opds demo | http://127.0.0.1:$port/root.xml
The Back Shelf | http://127.0.0.1:$port/shelf.xml
CONF
  # The demo server's misbehaving catalog (endless 7 MB summaries, a
  # download that stalls).
  cat >"$dev/sim/feeds-hostile.conf" <<CONF
probe = 127.0.0.1:$port
Hostile | http://127.0.0.1:$port/hostile/root.xml
CONF
  # The demo catalog in feed pages of two entries, as servers with small
  # pages send a catalog.
  cat >"$dev/sim/feeds-small-pages.conf" <<CONF
probe = 127.0.0.1:$port
opds demo | http://127.0.0.1:$port/root.xml?per_page=2
CONF
  # The e-reader's service tools: each call is logged; wifi reads as on.
  for tool in lipc-set-prop lipc-get-prop dbus-send; do
    cat >"$dev/sim/bin/$tool" <<'TOOL'
#!/bin/sh
echo "$(basename "$0") $*" >>/sim/device-calls.log
[ "$(basename "$0")" = lipc-get-prop ] && echo 1
exit 0
TOOL
    chmod 0755 "$dev/sim/bin/$tool"
  done
}

export OPDS_BUILD_ABS=$BUILD
OPDS_SIM_HOST_NS=$(readlink /proc/self/ns/mnt)
export OPDS_SIM_HOST_NS
passed=0 failed=0 skipped=0
for scenario in "${scenarios[@]}"; do
  name=$(basename "$scenario" .scn)
  dev=$WORK/$name
  out=$OUT/$name
  rm -rf "$out"
  mkdir -p "$out"
  make_device "$dev"
  echo "== $name"
  status=0
  unshare --mount --propagation private "$ROOT/sim/run.sh" --inside "$dev" "$out" "$(realpath "$scenario")" ||
    status=$?
  # Keep what people look at: every full refresh and the logs.
  for f in "$dev"/sim/frames/*.png; do
    [[ -e $f ]] && cp "$f" "$out/refresh-$(basename "$f")"
  done
  for f in "$dev/mnt/us/extensions/opds/opds.log" "$dev/sim/fbink.log" \
    "$dev/mnt/us/extensions/opds/sync.log" "$dev/sim/device-calls.log"; do
    [[ -e $f ]] && cp "$f" "$out/"
  done
  case $status in
    0) passed=$((passed + 1)) ;;
    77) skipped=$((skipped + 1)) ;;
    *) failed=$((failed + 1)) ;;
  esac
done
echo "sim: $passed passed, $failed failed, $skipped skipped in $(($(date +%s) - started)) s"
for d in "$OUT"/*/; do
  n=$(find "$d" -maxdepth 1 -name '*.png' | wc -l)
  [[ $n -gt 0 ]] && echo "sim: $n PNG frames in $d"
done
[[ $failed == 0 ]]
