#!/usr/bin/env bash
# Soak: N whole upgrades of the release against the simulator, each with a seeded mix of
# faults, then the connect/disconnect cycles (200, or VELMAR_SOAK_CYCLES; each costs a second).
# Prints the soak table; fails on any wrong outcome, hang or leaked descriptor. Runs inside a
# loopback-only network namespace.
#   scripts/soak.sh [RUNS] [FIRST_SEED] [JOBS] [TRIES RESEND_MS]   e.g. scripts/soak.sh 500 1 2
# JOBS upgrades run at once (default 1); each has its own simulator and port. TRIES and
# RESEND_MS give the program stream the settings of velmar-upgrade --tries and --resend-ms.
# VELMAR_SOAK_BUILD: another build tree (it must hold the tests).
set -euo pipefail

runs=${1:-100}
first=${2:-1}
jobs=${3:-1}
stream=${4:+$4 ${5:?RESEND_MS goes with TRIES}}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELMAR_SOAK_BUILD:-$root/build/soak}

if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMAR_GUI=OFF \
    -DVELMAR_BENCH=OFF
fi
ninja -C "$build" -j2 velmar_soak reliability_tests

bash "$root/scripts/loopback.sh" sh -c "\
  '$build/tests/reliability/velmar_soak' $runs $first $jobs $stream 2> '$build/soak-runs.log' && \
  VELMAR_CONNECT_CYCLES=${VELMAR_SOAK_CYCLES:-200} \
    '$build/tests/reliability/reliability_tests' --gtest_filter='ConnectCycles.*' --gtest_brief=1"
