#!/bin/bash
# Builds the e-reader extension from a Debian 12 machine, as root:
#
#   scripts/build-device.sh            # packages, curl, opds, the archive
#   scripts/build-device.sh --tests    # the same, plus the test suite on qemu
#
# Steps: installs the cross compiler and Debian's armhf libraries (multiarch),
# fetches Debian's curl source and builds a small static libcurl for armhf,
# cross-builds opds fully static, strips it and packs the extension folder
# into out/opds-extension-<version>.zip. A second run reuses what is built.
#
# Environment: JOBS (parallel jobs, default 2), OPDS_ARM_BUILD (build folder,
# default build-arm in the source tree), OPDS_SKIP_APT=1 (packages are known
# to be installed; no apt at all).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
B=${OPDS_ARM_BUILD:-$ROOT/build-arm}
OUT=$ROOT/out
JOBS=${JOBS:-2}
TRIPLE=arm-linux-gnueabihf
TOOLCHAIN=$ROOT/cmake/armhf-toolchain.cmake
TESTS=OFF

usage() {
  sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'
}

for arg in "$@"; do
  case $arg in
    --tests) TESTS=ON ;;
    -h|--help) usage; exit 0 ;;
    *) echo "build-device: unknown argument $arg" >&2; usage >&2; exit 2 ;;
  esac
done

log() { printf '== %s\n' "$*"; }

# Packages of the host (tools) and of the target (armhf libraries).
HOST_PKGS=(cmake make g++-arm-linux-gnueabihf binutils-arm-linux-gnueabihf
  dpkg-dev ca-certificates file zip python3 qemu-user-static libexpected-dev)
ARM_PKGS=(libc6-dev:armhf libssl-dev:armhf libexpat1-dev:armhf libpng-dev:armhf
  zlib1g-dev:armhf libc-ares-dev:armhf libgtest-dev:armhf)

install_packages() {
  if [[ ${OPDS_SKIP_APT:-} == 1 ]]; then
    return
  fi
  local want=$((${#HOST_PKGS[@]} + ${#ARM_PKGS[@]})) have
  have=$(dpkg-query -W -f='${db:Status-Status}\n' "${HOST_PKGS[@]}" \
    "${ARM_PKGS[@]}" 2>/dev/null | grep -cx installed || true)
  if dpkg --print-foreign-architectures | grep -qx armhf && [[ $have == "$want" ]]; then
    log "packages already installed"
    return
  fi
  if [[ $(id -u) != 0 ]]; then
    echo "build-device: installing packages needs root (or OPDS_SKIP_APT=1)" >&2
    exit 1
  fi
  log "installing packages"
  dpkg --add-architecture armhf
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    "${HOST_PKGS[@]}" "${ARM_PKGS[@]}"
}

# A private deb-src list made from the machine's own Debian archive entries,
# so that `apt-get source` works without touching the system's apt config.
write_source_lists() {
  local codename parts=$1
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  : >"$parts/debian.list"
  : >"$parts/debian.sources"
  # One-line format: /etc/apt/sources.list and *.list.
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f $f ]] || continue
    awk -v c="$codename" '$1 == "deb" {
        i = 2; if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
        if ($(i + 1) == c || index($(i + 1), c "-") == 1) {
          $1 = "deb-src"; print
        }
      }' "$f" >>"$parts/debian.list"
  done
  # deb822 format: *.sources. Stanzas of Debian's own suites, as deb-src.
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f $f ]] || continue
    awk -v c="$codename" '
      function flush() {
        if (uris != "" && suites != "" && enabled && hasdeb) {
          n = split(suites, s, " "); keep = ""
          for (k = 1; k <= n; k++)
            if (s[k] == c || index(s[k], c "-") == 1) keep = keep " " s[k]
          if (keep != "") {
            print "Types: deb-src"; print "URIs: " uris
            print "Suites:" keep; print "Components: " comps
            if (signed != "") print "Signed-By: " signed
            print ""
          }
        }
        uris = suites = comps = signed = ""; enabled = 1; hasdeb = 0
      }
      BEGIN { enabled = 1 }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      {
        key = tolower($1); sub(/:$/, "", key); val = $0
        sub(/^[^:]*:[ \t]*/, "", val)
        if (key == "types") hasdeb = (" " val " " ~ / deb /)
        else if (key == "uris") uris = val
        else if (key == "suites") suites = val
        else if (key == "components") comps = val
        else if (key == "signed-by") signed = val
        else if (key == "enabled") enabled = (tolower(val) != "no")
      }
      END { flush() }' "$f" >>"$parts/debian.sources"
  done
  if [[ ! -s $parts/debian.list && ! -s $parts/debian.sources ]]; then
    echo "build-device: no Debian $codename archive found in /etc/apt" >&2
    exit 1
  fi
}

CURL_DIR=$B/curl
CURL_PREFIX=$CURL_DIR/install

# A minimal static libcurl: HTTP and HTTPS only, OpenSSL, the c-ares
# resolver (no NSS modules at run time), zlib for gzip. Its default CA file
# and folder are the system's (/etc/ssl/certs), as in Debian's own libcurl,
# so that an empty ca_file means the same store in both builds; the program
# passes the bundle of the extension when the device has none.
CURL_OPTIONS=(
  -DCMAKE_BUILD_TYPE=MinSizeRel
  -DBUILD_SHARED_LIBS=OFF
  -DBUILD_CURL_EXE=OFF
  -DBUILD_TESTING=OFF
  -DENABLE_MANUAL=OFF
  -DHTTP_ONLY=ON
  -DCURL_USE_OPENSSL=ON
  -DCURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG=ON
  -DENABLE_ARES=ON
  -DENABLE_THREADED_RESOLVER=OFF
  -DCURL_ZLIB=ON
  -DCURL_BROTLI=OFF
  -DCURL_ZSTD=OFF
  -DUSE_NGHTTP2=OFF
  -DUSE_NGHTTP3=OFF
  -DUSE_QUICHE=OFF
  -DUSE_MSH3=OFF
  -DUSE_LIBIDN2=OFF
  -DUSE_LIBRTMP=OFF
  -DCURL_USE_LIBSSH2=OFF
  -DCURL_USE_LIBSSH=OFF
  -DCURL_USE_GSSAPI=OFF
  -DCURL_USE_LIBPSL=OFF
  -DENABLE_UNIX_SOCKETS=OFF
  -DCURL_DISABLE_ALTSVC=ON
  -DCURL_DISABLE_HSTS=ON
  -DCURL_DISABLE_DOH=ON
  -DCURL_DISABLE_MIME=ON
  -DCURL_DISABLE_NETRC=ON
  -DCURL_DISABLE_NTLM=ON
  -DCURL_DISABLE_GETOPTIONS=ON
  -DCURL_DISABLE_PROGRESS_METER=ON
  -DCURL_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt
  -DCURL_CA_PATH=/etc/ssl/certs
  -DCURL_CA_FALLBACK=OFF
)

build_curl() {
  local stamp=$CURL_DIR/built.stamp want
  want=$(printf '%s\n' "${CURL_OPTIONS[@]}" "$(cat "$TOOLCHAIN" "$ROOT/cmake/armhf-static.cmake")" |
    sha1sum | cut -c1-40)
  if [[ -f $stamp && $(cat "$stamp") == "$want" && -f $CURL_PREFIX/lib/libcurl.a ]]; then
    log "curl: reusing $CURL_PREFIX"
    return
  fi
  mkdir -p "$CURL_DIR"
  local src
  src=$(find "$CURL_DIR/src" -mindepth 1 -maxdepth 1 -type d -name 'curl-*' 2>/dev/null | head -n1 || true)
  if [[ -z $src ]]; then
    log "curl: fetching Debian's source package"
    local apt=$CURL_DIR/apt
    mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/parts" "$CURL_DIR/src"
    : >"$apt/none.list"
    write_source_lists "$apt/parts"
    local opts=(-o "Dir::Etc::SourceList=$apt/none.list"
      -o "Dir::Etc::SourceParts=$apt/parts"
      -o "Dir::State::Lists=$apt/lists"
      -o "Dir::Cache=$apt/cache"
      -o "APT::Sandbox::User=root")
    apt-get "${opts[@]}" update
    (cd "$CURL_DIR/src" && apt-get "${opts[@]}" source curl)
    src=$(find "$CURL_DIR/src" -mindepth 1 -maxdepth 1 -type d -name 'curl-*' | head -n1)
    if [[ -z $src ]]; then
      echo "build-device: apt-get source curl gave no source folder" >&2
      exit 1
    fi
  fi
  log "curl: building $(basename "$src") for armhf"
  rm -rf "$CURL_DIR/build" "$CURL_PREFIX"
  cmake -S "$src" -B "$CURL_DIR/build" -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DCMAKE_INSTALL_PREFIX="$CURL_PREFIX" "${CURL_OPTIONS[@]}"
  cmake --build "$CURL_DIR/build" -j"$JOBS"
  cmake --install "$CURL_DIR/build"
  echo "$want" >"$stamp"
}

PROJECT_BUILD=$B/opds

build_opds() {
  # Compiler flags come from the toolchain file at the first configure only:
  # a changed toolchain file needs a fresh cache.
  local stamp=$PROJECT_BUILD/toolchain.stamp want
  want=$(sha1sum "$TOOLCHAIN" "$ROOT/cmake/armhf-static.cmake" | sha1sum | cut -c1-40)
  if [[ -f $PROJECT_BUILD/CMakeCache.txt && $(cat "$stamp" 2>/dev/null) != "$want" ]]; then
    log "opds: toolchain changed, configuring afresh"
    rm -rf "$PROJECT_BUILD/CMakeCache.txt" "$PROJECT_BUILD/CMakeFiles"
  fi
  mkdir -p "$PROJECT_BUILD"
  echo "$want" >"$stamp"
  log "opds: configuring (tests $TESTS)"
  cmake -S "$ROOT" -B "$PROJECT_BUILD" -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DCMAKE_PREFIX_PATH="$CURL_PREFIX" -DCMAKE_BUILD_TYPE=MinSizeRel \
    -DOPDS_WERROR=ON -DOPDS_TESTS="$TESTS" -DOPDS_BENCH=OFF
  log "opds: building"
  if [[ $TESTS == ON ]]; then
    cmake --build "$PROJECT_BUILD" -j"$JOBS"
  else
    cmake --build "$PROJECT_BUILD" -j"$JOBS" --target opds
  fi
  mkdir -p "$B/bin"
  $TRIPLE-strip --strip-all -o "$B/bin/opds" "$PROJECT_BUILD/opds"
  # Refuse a binary that would need the device's loader or libraries.
  if $TRIPLE-readelf -l "$B/bin/opds" | grep -q INTERP ||
      $TRIPLE-readelf -d "$B/bin/opds" | grep -q NEEDED; then
    echo "build-device: $B/bin/opds is not fully static" >&2
    exit 1
  fi
  log "opds: $(stat -c %s "$B/bin/opds") bytes stripped"
}

run_tests() {
  [[ $TESTS == ON ]] || return 0
  log "tests: ctest through $(command -v qemu-arm-static)"
  (cd "$PROJECT_BUILD" && ctest --output-on-failure -j"$JOBS" --timeout 300)
}

package() {
  local version
  version=$(sed -n 's/^project(opds VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")
  "$ROOT/scripts/package-extension.sh" "$B/bin/opds" "$version" \
    "$OUT/opds-extension-$version.zip"
}

install_packages
build_curl
build_opds
run_tests
package
