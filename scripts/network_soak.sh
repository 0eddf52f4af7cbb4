#!/usr/bin/env bash
# The poor network's soak: SEEDS whole upgrades through velmar-upgrade's default flow against
# velmar-sim with 2 % loss each way, 2 % duplicated and 1 % corrupted answers and 0-30 ms
# jitter, DEVICES simulators upgraded at once as a fleet, each judged on the whole release
# (flash dumped by the simulator, exactly one start); every fourth seed's simulator is also one
# of `velmar-sim --zoo list` in turn (VELMAR_SOAK_ZOO=0: none). Fails on any wrong outcome.
# Loopback only.
#   scripts/network_soak.sh [SEEDS] [FIRST_SEED] [DEVICES] [velmar-upgrade OPTIONS...]
#   e.g. scripts/network_soak.sh 200 1 40
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELMAR_SOAK_BUILD:-$root/build/default}
seeds=${1:-200}
first=${2:-1}
devices=${3:-40}
shift 3 || shift $#
cmake --build "$build" -j2 --target velmar-sim velmar-upgrade >/dev/null
bash "$root/scripts/loopback.sh" python3 "$root/scripts/network_soak.py" "$build" \
  "$root/image/release/Tarven_Velmar_2_0_1.hex" "$seeds" "$first" "$devices" "$@"
