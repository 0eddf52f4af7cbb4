#!/usr/bin/env bash
# Measures --checkpoint and --resume of velmar-upgrade against velmar-sim on 127.0.0.1:
#   - the clean upgrade's cost of checkpoints (no faults; median of a few runs),
#   - over the simulator's faults (--loss-in 0.02 --loss-out 0.02 --duplicate 0.02
#     --jitter-ms 30), for each seed: the plain flow (--plain) and --checkpoint N for each N given (resends timed from the answers),
#   - resume: an upgrade cut off at a random frame (the simulator's --stop-after), then
#     --resume against the same simulator, beside a full upgrade.
# Runs go in parallel, each in a loopback-only network namespace of its own.
# Usage: bash scripts/checkpoint_bench.sh [seeds] [N...]   (default: 20 seeds, N = 32 64 128;
# 0 seeds: the clean upgrades and the resumes alone)
set -euo pipefail
cd "$(dirname "$0")/.."
seeds=${1:-20}
shift || true
values=("$@")
[ ${#values[@]} -gt 0 ] || values=(32 64 128)
build=${VELMAR_BENCH_BUILD:-build/default}
jobs=${VELMAR_BENCH_JOBS:-8}
sim=$build/tools/sim/velmar-sim
upgrade=$build/tools/upgrade/velmar-upgrade
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
faults="--loss-in 0.02 --loss-out 0.02 --duplicate 0.02 --jitter-ms 30"

# One upgrade in a namespace of its own: run NAME "SIM OPTIONS" UPGRADE-OPTIONS...
# Writes the JSON document to $out/NAME.json.
run() {
  local name=$1 simargs=$2
  shift 2
  bash scripts/loopback.sh sh -c '
    "$1" --bind 127.0.0.1 --port 6234 --quiet $2 >/dev/null 2>&1 &
    sim=$!
    sleep 0.2
    shift 2
    "$@" >"'"$out/$name"'.json" 2>/dev/null || true
    kill -INT $sim; wait $sim 2>/dev/null || true
  ' sh "$sim" "$simargs" "$upgrade" --address 127.0.0.1 --json -q "$@"
}

# Cut off by Ctrl-C after $2 seconds of programming, then --resume against the same simulator,
# which keeps its flash: resume_pair NAME SECONDS. Writes NAME.cut.json and NAME.json.
resume_pair() {
  local name=$1 after=$2
  bash scripts/loopback.sh sh -c '
    "$1" --bind 127.0.0.1 --port 6234 --quiet >/dev/null 2>&1 &
    sim=$!
    sleep 0.2
    "$2" --address 127.0.0.1 --json -q >"$4.cut.json" 2>/dev/null &
    up=$!
    sleep "$3"
    kill -INT $up; wait $up 2>/dev/null || true
    "$2" --address 127.0.0.1 --json -q --resume >"$4.json" 2>/dev/null || true
    kill -INT $sim; wait $sim 2>/dev/null || true
  ' sh "$sim" "$upgrade" "$after" "$out/$name"
}

throttle() { while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 0.2; done; }

echo "== Clean upgrades (no faults): 5 runs each, one at a time"
for i in 1 2 3 4 5; do
  run "clean-default-$i" "" --plain
  for n in "${values[@]}"; do run "clean-$n-$i" "" --checkpoint "$n"; done
done

echo "== Resume: Ctrl-C after a random time, then --resume; 5 runs, one at a time"
for i in 1 2 3 4 5; do
  resume_pair "resume-$i" "$(python3 -c "import random; print(round(random.uniform(0.4, 2.4), 2))")"
done

echo "== Under faults: $faults, seeds 1 to $seeds, $jobs runs at a time"
for seed in $(seq 1 "$seeds"); do
  throttle; run "faults-default-$seed" "$faults --seed $seed" --plain &
  for n in "${values[@]}"; do
    throttle; run "faults-$n-$seed" "$faults --seed $seed" --checkpoint "$n" &
  done
done
wait

python3 - "$out" "${values[@]}" <<'PY'
import json, pathlib, statistics, sys
out = pathlib.Path(sys.argv[1]); values = sys.argv[2:]
def load(pattern):
    docs = []
    for p in sorted(out.glob(pattern)):
        try: docs.append(json.loads(p.read_text()))
        except ValueError: docs.append({"outcome": "no-document", "seconds": {"total": 0}})
    return docs
base = statistics.median(d["seconds"]["total"] for d in load("clean-default-*.json"))
print(f"clean, --plain: median {base:.2f} s")
for n in values:
    docs = load(f"clean-{n}-*.json")
    t = statistics.median(d["seconds"]["total"] for d in docs)
    print(f"clean, --checkpoint {n}: median {t:.2f} s ({(t / base - 1) * 100:+.1f} %), "
          f"{docs[0]['checkpoints']['checked']} checkpoints, all verified: "
          f"{all(d['outcome'] == 'verified' for d in docs)}")
print()
print("resume after Ctrl-C: frames sent by the cut run, where the resume began, its frames and time")
for p in sorted(out.glob("resume-*.cut.json")):
    cut = json.loads(p.read_text())
    doc = json.loads(p.with_name(p.name.replace(".cut", "")).read_text())
    r = doc["resume"] or {}
    print(f"  cut after {cut['program_frames']:4} frames: resumed at frame {r.get('frame')}"
          f" after {r.get('crc_requests')} CRC requests, {doc['program_frames']} frames sent,"
          f" {doc['seconds']['total']:.2f} s ({doc['outcome']}); a full upgrade takes {base:.2f} s")
print()
print("faults        verified  median s  worst s  checkpoints  jumps back  frames sent again (medians)")
for name in ["default"] + values:
    docs = load(f"faults-{name}-*.json")
    if not docs:
        continue
    ok = sum(d["outcome"] == "verified" for d in docs)
    med = statistics.median(d["seconds"]["total"] for d in docs)
    worst = max(d["seconds"]["total"] for d in docs)
    cp = [d.get("checkpoints") or {} for d in docs]
    extra = ""
    if name != "default":
        extra = (f"{statistics.median(c.get('checked', 0) for c in cp):11.0f}  "
                 f"{statistics.median(c.get('jumps_back', 0) for c in cp):10.0f}  "
                 f"{statistics.median(c.get('frames_resent', 0) for c in cp):10.0f}")
    label = "--plain" if name == "default" else f"--checkpoint {name}"
    print(f"{label:16} {ok:3}/{len(docs):<3} {med:8.1f} {worst:8.1f}  {extra}")
PY
