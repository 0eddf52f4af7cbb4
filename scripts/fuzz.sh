#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs one or all of them.
#   scripts/fuzz.sh [TARGET|all] [SECONDS]     e.g. scripts/fuzz.sh frame_decoder_fuzz 60
# Each target starts from its committed corpus in fuzz/corpus/<target>; new inputs go to a
# scratch copy in the build tree, so the committed corpus changes only by hand. A crash
# leaves its input in the build tree's fuzz-artifacts/ and makes the script fail.
set -euo pipefail

target=${1:-all}
seconds=${2:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELMAR_FUZZ_BUILD:-$root/build/fuzz}
targets=(frame_decoder_fuzz hex_line_fuzz line_reader_fuzz program_payload_fuzz workflow_reply_fuzz)
if [[ $target != all ]]; then
  [[ " ${targets[*]} " == *" $target "* ]] || { echo "unknown target: $target" >&2; exit 2; }
  targets=("$target")
fi

if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ -DVELMAR_FUZZ=ON -DVELMAR_GUI=OFF -DVELMAR_TESTS=OFF \
    -DVELMAR_BENCH=OFF -DVELMAR_HARDENING=OFF "-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined -fsanitize=fuzzer-no-link"
fi
ninja -C "$build" -j2 "${targets[@]}"

# Targets run side by side, one a core (FUZZ_JOBS to change it): a minute each costs a
# minute per pair of targets.
run_one() {
  local t=$1 work=$build/fuzz-corpus/$1 artifacts=$build/fuzz-artifacts/$1/
  mkdir -p "$work" "$artifacts"
  "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts" "$work" "$root/fuzz/corpus/$t" \
    2> "$build/fuzz-$t.log"
}
jobs=${FUZZ_JOBS:-2}
declare -A pids
for t in "${targets[@]}"; do
  while (( $(jobs -rp | wc -l) >= jobs )); do wait -n || true; done
  echo "== $t for ${seconds}s"
  run_one "$t" &
  pids[$t]=$!
done
status=0
for t in "${targets[@]}"; do
  if ! wait "${pids[$t]}"; then
    echo "FAILED: $t (see $build/fuzz-$t.log and $build/fuzz-artifacts/$t/)"
    status=1
  fi
  echo "== $t"
  grep -E '^(stat::number_of_executed_units|stat::new_units_added|#[0-9]+ *DONE)' \
    "$build/fuzz-$t.log" || true
done
exit $status
