#!/bin/bash
# Packs the extension folder the user copies to the e-reader:
#
#   scripts/package-extension.sh BINARY VERSION ARCHIVE.zip
#
# The archive holds extensions/opds/ (the binary, the launcher's menu files,
# the wrapper script, an example feeds file and a CA bundle), so that it is
# unpacked at the top of the e-reader's USB drive. scripts/build-device.sh
# calls it with the stripped static binary.
set -euo pipefail

if [[ $# != 3 ]]; then
  echo "usage: $0 BINARY VERSION ARCHIVE.zip" >&2
  exit 2
fi
BIN=$1
VERSION=$2
ARCHIVE=$(realpath -m "$3")
ROOT=$(cd "$(dirname "$0")/.." && pwd)
STATIC=$ROOT/packaging/extension
CA=${OPDS_CA_BUNDLE:-/etc/ssl/certs/ca-certificates.crt}

if [[ ! -s $CA ]]; then
  echo "package-extension: no CA bundle at $CA (install ca-certificates)" >&2
  exit 1
fi

STAGE=$(mktemp -d)
trap 'rm -rf "$STAGE"' EXIT
EXT=$STAGE/extensions/opds
mkdir -p "$EXT/bin"

install -m 0755 "$BIN" "$EXT/opds"
install -m 0755 "$STATIC/bin/opds.sh" "$EXT/bin/opds.sh"
install -m 0644 "$STATIC/menu.json" "$STATIC/feeds.conf.example" "$EXT/"
sed "s/@VERSION@/$VERSION/g" "$STATIC/config.xml" >"$EXT/config.xml"
install -m 0644 "$CA" "$EXT/ca-certificates.crt"
# The bundle is only as fresh as this package: see docs/device.md.
echo "package-extension: CA bundle from $CA (ca-certificates $(dpkg-query -W -f='${Version}' ca-certificates 2>/dev/null || echo unknown))" >&2

mkdir -p "$(dirname "$ARCHIVE")"
rm -f "$ARCHIVE"
# Fixed times (the last commit's, or SOURCE_DATE_EPOCH) and no extra
# attributes: the same inputs give the same archive.
stamp=${SOURCE_DATE_EPOCH:-$(git -C "$ROOT" log -1 --format=%ct 2>/dev/null || echo 315532800)}
find "$STAGE" -exec touch -h -d "@$stamp" {} +
(cd "$STAGE" && find extensions | LC_ALL=C sort | zip -q -X -D "$ARCHIVE" -@)
echo "package-extension: $ARCHIVE ($(stat -c %s "$ARCHIVE") bytes)"
(cd "$STAGE" && find extensions -type f -printf '  %p %s\n' | LC_ALL=C sort)
