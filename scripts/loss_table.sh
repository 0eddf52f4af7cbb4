#!/usr/bin/env bash
# The loss table of docs/PERFORMANCE.md: velmar-upgrade against velmar-sim with the same loss
# each way, SEEDS seeds per program-frame setting (tries x resend ms), two runs at a time, in a
# loopback-only network namespace.
#   scripts/loss_table.sh [SEEDS] [LOSS] [SETTING...]    e.g. scripts/loss_table.sh 20 0.05 3x500 5x200
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELMAR_LOSS_BUILD:-$root/build/default}
seeds=${1:-20}
loss=${2:-0.05}
shift 2 || shift $#
settings=("$@")
[ ${#settings[@]} -gt 0 ] || settings=(3x500 5x200 8x200)

[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMAR_GUI=OFF -DVELMAR_BENCH=OFF -DVELMAR_TESTS=OFF
ninja -C "$build" -j2 velmar-sim velmar-upgrade >/dev/null
bash "$root/scripts/loopback.sh" python3 "$root/scripts/loss_table.py" "$build" $seeds $loss "${settings[@]}"
