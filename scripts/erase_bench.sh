#!/usr/bin/env bash
# What a lost erase exchange costs: velmar-upgrade's default, beside another build's default if
# given, SEEDS seeds each at LOSS each way, with velmar-sim flags of the caller's (a slow erase:
# --erase-ms 2000 --erase-busy), two runs at a time in a loopback-only network namespace.
#   scripts/erase_bench.sh [SEEDS] [LOSS] [SIM FLAG...]    e.g. scripts/erase_bench.sh 20 0.05
#   VELMAR_BEFORE_BUILD=DIR: that build's default beside this one's (a build from before a change)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELMAR_ERASE_BUILD:-$root/build/default}
seeds=${1:-20}
loss=${2:-0.05}
shift 2 || shift $#

[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMAR_GUI=OFF -DVELMAR_BENCH=OFF -DVELMAR_TESTS=OFF
ninja -C "$build" -j2 velmar-sim velmar-upgrade >/dev/null
bash "$root/scripts/loopback.sh" python3 "$root/scripts/erase_bench.py" "$build" "${VELMAR_BEFORE_BUILD:-}" \
  $seeds $loss "$@"
