#!/usr/bin/env bash
# What a simulated fleet costs: N upgrades at once (velmar-upgrade of the release, one per
# device) against one velmar-sim --devices N (one serving thread polls every socket), and
# against N velmar-sim processes of one device each (a serving thread per device), with one
# upgrade alone for comparison. Prints the batch's wall time and the simulators' CPU seconds,
# in all and per device-upgrade, and their CPU while idle. Runs in a network namespace of its
# own with only loopback when unshare allows it.
# Usage: bash scripts/sim_fleet_bench.sh [N]   (default 16; THREADS="1 4" the serving threads
# of the fleets measured; PROCS=0 skips the processes; VELMAR_BENCH_BUILD=dir)
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-16}
build=${VELMAR_BENCH_BUILD:-build/default}
if [ "${VELMAR_IN_NAMESPACE:-}" != 1 ]; then
  [ -f "$build/build.ninja" ] || cmake --preset default >/dev/null
  cmake --build "$build" -j2 --target velmar-sim velmar-upgrade >/dev/null
  exec bash scripts/loopback.sh --or-host bash "$0" "$@"
fi
sim=$build/tools/sim/velmar-sim
upgrade=$build/tools/upgrade/velmar-upgrade
tick=$(getconf CLK_TCK)
sims=()
trap 'for p in "${sims[@]}"; do kill -INT "$p" 2>/dev/null; done; wait 2>/dev/null' EXIT

cpu_seconds() {  # user + system seconds of the given processes so far
  local total=0
  for p in "$@"; do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat")))
  done
  awk -v t="$total" -v k="$tick" 'BEGIN {printf "%.2f", t / k}'
}

# Upgrades 127.0.0.1 .. 127.0.0.N at once; prints the wall seconds and how many failed.
upgrade_all() {
  local start pids=() failed=0
  start=$(date +%s.%N)
  for i in $(seq "$n"); do
    "$upgrade" --address "127.0.0.$i" --quiet >/dev/null 2>&1 &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p" || failed=$((failed + 1)); done
  awk -v s="$start" -v e="$(date +%s.%N)" -v f="$failed" \
    'BEGIN {printf "%.2f s (%d failed)", e - s, f}'
}

stop_sims() {
  for p in "${sims[@]}"; do kill -INT "$p"; done
  wait
  sims=()
}

"$sim" --quiet >/dev/null &
sims=($!)
sleep 0.3
one=$(n=1 upgrade_all)
stop_sims
echo "one upgrade alone: ${one}"

for threads in ${THREADS:-1 4}; do
  "$sim" --devices "$n" --threads "$threads" --quiet >/dev/null &
  sims=($!)
  sleep 0.5
  idle_before=$(cpu_seconds "${sims[@]}")
  sleep 5
  idle=$(awk -v a="$(cpu_seconds "${sims[@]}")" -v b="$idle_before" 'BEGIN {printf "%.2f", a - b}')
  wall=$(upgrade_all)
  cpu=$(cpu_seconds "${sims[@]}")
  stop_sims
  echo "one velmar-sim --devices $n --threads $threads: $n upgrades in ${wall};" \
    "simulator CPU ${cpu} s, $(awk -v c="$cpu" -v n="$n" 'BEGIN {printf "%.3f", c / n}') s per" \
    "device-upgrade; idle ${idle} s CPU in 5 s"
done

[ "${PROCS:-1}" = 1 ] || exit 0
for i in $(seq "$n"); do
  "$sim" --bind "127.0.0.$i" --quiet >/dev/null &
  sims+=($!)
done
sleep 0.5
idle_before=$(cpu_seconds "${sims[@]}")
sleep 5
idle=$(awk -v a="$(cpu_seconds "${sims[@]}")" -v b="$idle_before" 'BEGIN {printf "%.2f", a - b}')
wall=$(upgrade_all)
cpu=$(cpu_seconds "${sims[@]}")
stop_sims
echo "$n velmar-sim processes: $n upgrades in ${wall}; simulator CPU ${cpu} s," \
  "$(awk -v c="$cpu" -v n="$n" 'BEGIN {printf "%.3f", c / n}') s per device-upgrade;" \
  "idle ${idle} s CPU in 5 s"
