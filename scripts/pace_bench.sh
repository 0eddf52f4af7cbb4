#!/usr/bin/env bash
# The pace table of docs/PERFORMANCE.md: velmar-upgrade's default against a clean velmar-sim, one
# that writes a frame in 0.5 ms (--write-ms 0.5) and one that takes one frame at a time (--zoo
# one-frame), RUNS upgrades each (default 5), each judged on the simulator's flash dump, in a
# loopback-only network namespace. Extra arguments go to velmar-upgrade.
#   scripts/pace_bench.sh [RUNS] [UPGRADE OPTIONS...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELMAR_NET_BUILD:-$root/build/default}
runs=${1:-5}
[ $# -gt 0 ] && shift
[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMAR_GUI=OFF -DVELMAR_BENCH=OFF -DVELMAR_TESTS=OFF
cmake --build "$build" -j2 --target velmar-sim velmar-upgrade >/dev/null
bash "$root/scripts/loopback.sh" python3 "$root/scripts/pace_bench.py" "$build" \
  "$root/image/release/Tarven_Velmar_2_0_1.hex" "$runs" --pace "$@"
