#!/usr/bin/env bash
# Fleet soak: ROUNDS rounds of DEVICES simulated Velmars upgraded at once by the fleet runner,
# each with the single-device soak's seeded faults (loss, duplicates, corruption, splits,
# latency, a device that stops mid-stream, a wrong CRC; every fifth one silent), judged by the
# same judge. Prints the soak table; fails on any wrong outcome or hang. Loopback only.
#   scripts/fleet_soak.sh [ROUNDS] [FIRST_SEED] [DEVICES]    e.g. scripts/fleet_soak.sh 5 1 16
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELMAR_SOAK_BUILD:-$root/build/default}
cmake --build "$build" -j2 --target velmar_fleet_soak >/dev/null
bash "$root/scripts/loopback.sh" sh -c "\
  '$build/tests/reliability/velmar_fleet_soak' ${1:-5} ${2:-1} ${3:-16} 2> '$build/fleet-soak-runs.log'"
