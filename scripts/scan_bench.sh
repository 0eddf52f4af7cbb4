#!/usr/bin/env bash
# Times velmar-upgrade --scan of 127.0.0.0/24 with 20 simulated devices (velmar-sim --devices)
# among its 254 hosts, in a network namespace of its own with only loopback when unshare
# allows it. Prints the seconds of each run and checks that the 20 were listed.
# Usage: bash scripts/scan_bench.sh [runs]   (VELMAR_BENCH_BUILD=dir for another build tree)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
build=${VELMAR_BENCH_BUILD:-build/default}
[ -f "$build/build.ninja" ] || cmake --preset default >/dev/null
cmake --build "$build" -j2 --target velmar-sim velmar-upgrade >/dev/null
sim=$build/tools/sim/velmar-sim
upgrade=$build/tools/upgrade/velmar-upgrade

sim_pid=
measure() {
  "$sim" --devices 20 --bind 127.0.0.101 --quiet >/dev/null &
  sim_pid=$!
  trap '[ -n "$sim_pid" ] && kill -INT $sim_pid 2>/dev/null; wait 2>/dev/null' EXIT
  sleep 0.3
  for run in $(seq "$runs"); do
    "$upgrade" --scan 127.0.0.0/24 --json 2>/dev/null | python3 -c '
import json, sys
d = json.load(sys.stdin)
assert d["answered"] == 20 and d["hosts_asked"] == 254, d
print("run %s: %.3f s, %d of %d answered" % (sys.argv[1], d["seconds"], d["answered"], d["hosts_asked"]))
' "$run"
  done
}

if [ "${VELMAR_IN_NAMESPACE:-}" != 1 ]; then exec bash scripts/loopback.sh --or-host bash "$0" "$@"; fi
echo "scan of 127.0.0.0/24, 20 devices at 127.0.0.101 to 127.0.0.120, ${runs} runs:"
measure
