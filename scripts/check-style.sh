#!/usr/bin/env bash
# Checks the house style: snake_case file names, clang-format against
# .clang-format, and clang-tidy's naming rule (.clang-tidy) through the
# build's compile_commands.json. Fails on any finding.
#
#   scripts/check-style.sh [--format | --tidy] [-p BUILD_DIR] [FILE...]
#
# Without files it checks every C++ source of ours: src/, bench/, sim/,
# demo/, and fuzz/ (its targets are built apart by fuzz.sh, so for their
# format only). With files it checks only those, and clang-tidy reports
# findings only in them (a listed header is checked through the listed .cc
# files that include it).
# --format skips clang-tidy; --tidy skips the file names and clang-format.
# BUILD_DIR defaults to build and is configured when it has no
# compile_commands.json yet.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; }

do_format=1
do_tidy=1
build=build
files=()
while [[ $# -gt 0 ]]; do
  case $1 in
    --format) do_tidy=0 ;;
    --tidy) do_format=0 ;;
    -p) build=$2; shift ;;
    -h|--help) usage; exit 0 ;;
    -*) echo "check-style: unknown option $1" >&2; usage >&2; exit 2 ;;
    *) files+=("$1") ;;
  esac
  shift
done
if [[ ${#files[@]} -eq 0 ]]; then
  mapfile -t files < <(git ls-files -- '*.cc' '*.h' | grep -E '^(src|bench|sim|demo|fuzz)/')
  header_filter='(src|bench|sim|demo)/.*\.h$'
else
  # Only the listed headers, as paths end in the compiler's messages.
  header_filter='('
  sep=''
  for f in "${files[@]}"; do
    [[ $f == *.h ]] || continue
    header_filter+="$sep$(printf '%s' "$f" | sed 's/[.[\*^$()+?{|]/\\&/g')\$"
    sep='|'
  done
  header_filter+=')'
  [[ $header_filter == '()' ]] && header_filter='^$'
fi
jobs=$(nproc)
failed=0

if [[ $do_format == 1 ]]; then
  for f in "${files[@]}"; do
    if [[ ! ${f##*/} =~ ^[a-z0-9_]+\.(cc|h)$ ]]; then
      echo "$f: file names are snake_case" >&2
      failed=1
    fi
  done
  unformatted=$(printf '%s\0' "${files[@]}" | xargs -0 -n 1 -P "$jobs" sh -c \
    'clang-format --dry-run --Werror --style=file "$1" >/dev/null 2>&1 || echo "$1"' _)
  if [[ -n $unformatted ]]; then
    printf '%s: not clang-formatted\n' $unformatted >&2
    echo "check-style: see the changes with clang-format --dry-run FILE, apply them with -i" >&2
    failed=1
  fi
fi

if [[ $do_tidy == 1 ]]; then
  if [[ ! -f $build/compile_commands.json ]]; then
    cmake -S . -B "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
  fi
  sources=()
  for f in "${files[@]}"; do
    [[ $f == *.cc && $f != fuzz/* ]] && sources+=("$f")
  done
  if [[ ${#sources[@]} -gt 0 ]] &&
    ! printf '%s\0' "${sources[@]}" |
      xargs -0 -n 4 -P "$jobs" clang-tidy -p "$build" --quiet --header-filter="$header_filter" \
        2> >(grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed|^Use -header-filter|^Error while processing' >&2); then
    echo "check-style: clang-tidy found names outside the rule (ARCHITECTURE.md, Names)" >&2
    failed=1
  fi
fi

exit $failed
