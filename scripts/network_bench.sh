#!/usr/bin/env bash
# The poor-network table and the zoo table of docs/PERFORMANCE.md: the release through velmar-upgrade to
# velmar-sim on 127.0.0.1, each case with the command line's default and with the plain flow,
# one upgrade at a time, in a loopback-only network namespace.
#   scripts/network_bench.sh [--seeds N] [--plain-seeds N] [--quick]
# --seeds N: seeds of the faulty cases (default 20; the clean ones run min(5, N) times);
# --plain-seeds N: the plain flow's seeds where it is no baseline (default 5: a lossy plain run
# takes a minute or more); --quick: --seeds 3 --plain-seeds 1, a few minutes; --smoke: the clean
# case and the first zoo device once each, seconds, to see the bench run end to end (no figure
# to quote). A wrong outcome (verified while the flash differs, or no single start) exits 1.
# The columns' options come from one place: VELMAR_NEW_OPTS and VELMAR_PLAIN_OPTS override
# what is picked here from what velmar-upgrade --help offers.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELMAR_NET_BUILD:-$root/build/default}
seeds=20
plain_seeds=5
smoke=0
while [ $# -gt 0 ]; do
  case $1 in
    --seeds) seeds=$2; shift 2 ;;
    --plain-seeds) plain_seeds=$2; shift 2 ;;
    --quick) seeds=3; plain_seeds=1; shift ;;
    --smoke) seeds=1; plain_seeds=1; smoke=1; shift ;;
    *) echo "usage: $0 [--seeds N] [--plain-seeds N] [--quick | --smoke]" >&2; exit 64 ;;
  esac
done

[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMAR_GUI=OFF -DVELMAR_BENCH=OFF -DVELMAR_TESTS=OFF
cmake --build "$build" -j2 --target velmar-sim velmar-upgrade >/dev/null

up=$build/tools/upgrade/velmar-upgrade
if "$up" --help | grep -q -- '--plain'; then
  # The robust flow is the default; --plain keeps the protocol's own.
  : "${VELMAR_NEW_OPTS=}"
  : "${VELMAR_PLAIN_OPTS=--plain}"
else
  # Before the robust default: what comes closest to it, and the defaults as the plain flow.
  : "${VELMAR_NEW_OPTS=--checkpoint 64 --tries 5 --resend-ms 200}"
  : "${VELMAR_PLAIN_OPTS=--tries 3 --resend-ms 500}"
fi
export VELMAR_NEW_OPTS VELMAR_PLAIN_OPTS
VELMAR_BENCH_SMOKE=$smoke bash "$root/scripts/loopback.sh" python3 "$root/scripts/network_bench.py" "$build" \
  "$root/image/release/Tarven_Velmar_2_0_1.hex" "$seeds" "$plain_seeds"
