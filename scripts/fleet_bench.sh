#!/usr/bin/env bash
# Fleet benchmark: fleets of simulated Velmars (one velmar-sim --devices N on 127.0.0.10 and on)
# upgraded at once by one velmar-upgrade, in a loopback-only namespace. Prints a table.
#   scripts/fleet_bench.sh [SIZES] [JOBS] [REPEATS]   e.g. scripts/fleet_bench.sh 1,8,32,64 64 3
# VELMAR_SIM_OPTS adds velmar-sim options, e.g. "--write-ms 1" (devices that set the pace).
# JOBS empty or absent: velmar-upgrade's default.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELMAR_BENCH_BUILD:-$root/build/default}
cmake --build "$build" -j2 --target velmar-upgrade velmar-sim >/dev/null
bash "$root/scripts/loopback.sh" python3 "$root/scripts/fleet_bench.py" \
  "$build/tools/upgrade/velmar-upgrade" "$build/tools/sim/velmar-sim" "${1:-1,8,32,64}" "${2:-}" "${3:-3}"
