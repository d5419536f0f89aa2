#!/usr/bin/env bash
# Shows what the e-reader's user sees, without an e-reader:
#
#   scripts/simulate.sh [SCENARIO.scn ...]     (default: every sim/scenarios/*.scn)
#
# Builds the program and the simulator, runs the scripted sessions against
# the demo catalog (served on 127.0.0.1) on a simulated e-reader, and prints
# where the PNG frames are (build/sim-frames/NAME/). Needs root for a
# private mount namespace (it asks sudo when run as another user); see
# sim/README.md.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" --target opds opds-demo-server fbink-sim opds-sim-driver opds-sim-touch-echo >/dev/null

run=(sim/run.sh)
[ "$(id -u)" -eq 0 ] || run=(sudo env "OPDS_BUILD=$PWD/build" sim/run.sh)
"${run[@]}" "$@"
