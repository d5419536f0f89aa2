#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is
# missing. Needs root (or sudo) the first time only.
set -euo pipefail

packages=(
  build-essential cmake pkg-config ca-certificates
  libcurl4-openssl-dev libexpat1-dev libssl-dev libpng-dev zlib1g-dev libexpected-dev
  libgtest-dev
  nginx-light curl time
  clang libclang-rt-14-dev clang-format clang-tidy
  libfreetype-dev libjpeg62-turbo-dev fonts-dejavu-core
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "installing: ${missing[*]}" >&2
$sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
