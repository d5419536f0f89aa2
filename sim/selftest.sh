#!/usr/bin/env bash
# Checks that the simulator's driver fails where it should: each scenario of
# sim/selftest/ must fail, quickly, with the message of its "# want:" line.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(realpath -m "${OPDS_BUILD:-$ROOT/build}")
out=$BUILD/sim-selftest
status=0
for scenario in "$ROOT"/sim/selftest/*.scn; do
  want=$(sed -n 's/^# want: //p' "$scenario")
  log=$out.$(basename "$scenario" .scn).log
  started=$(date +%s)
  rc=0
  OPDS_BUILD=$BUILD OPDS_ARM_BIN= "$ROOT/sim/run.sh" -o "$out" "$scenario" >"$log" 2>&1 || rc=$?
  took=$(($(date +%s) - started))
  [[ $rc == 77 ]] && { cat "$log"; exit 77; }
  if [[ $rc != 1 ]] || ! grep -Eq "$want" "$log" || [[ $took -gt 60 ]]; then
    echo "selftest: $(basename "$scenario"): status $rc after $took s, want 1 and /$want/:"
    cat "$log"
    status=1
  else
    echo "selftest: $(basename "$scenario"): failed as it should ($took s)"
  fi
done
exit $status
