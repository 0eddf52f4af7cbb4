#!/usr/bin/env bash
# Builds the benchmarks and measures, in one run on this machine:
#   - micro-benchmarks (CRC, record reads, image range, program frame build),
#   - callgrind's instruction count of one image-range computation,
#   - whole upgrades of the release, velmar-upgrade against velmar-sim on 127.0.0.1, with no
#     added latency and with 2 ms, against the protocol's bound per frame (the longer of the
#     device's round trip and the worker's 1 ms pass sleep, both measured here, now),
#   - the idle CPU of a connected engine over 10 s, and the peak memory of velmar-upgrade.
# Everything on the network stays on loopback. Usage: bash scripts/bench.sh [runs-per-latency]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
build=${VELMAR_BENCH_BUILD:-build/bench}  # its own build directory
out=$(mktemp -d)
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill -INT "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$out"
}
trap cleanup EXIT

bash scripts/setup.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMAR_GUI=OFF \
  -DVELMAR_TESTS=OFF -DVELMAR_BENCH=ON >/dev/null
ninja -C "$build" -j2 velmar-sim velmar-upgrade velmar_micro_bench velmar_image_range_once \
  velmar_host_timing velmar_idle_cpu velmar_stream_probe >/dev/null
bench=$build/bench
sim=$build/tools/sim/velmar-sim
upgrade=$build/tools/upgrade/velmar-upgrade

echo "== Micro-benchmarks (wall and CPU time; the machine is shared, CPU time is the steadier)"
"$bench/velmar_micro_bench" --benchmark_min_time=0.5 2>&1 | grep -v "built as DEBUG"

echo
echo "== Instructions of one ComputeImageRange (callgrind)"
valgrind --tool=callgrind --callgrind-out-file="$out/cg.out" "$bench/velmar_image_range_once" \
  >"$out/cg.stdout" 2>"$out/cg.stderr"
callgrind_annotate --inclusive=yes "$out/cg.out" 2>/dev/null |
  sed -n 's/^ *\([0-9,]*\) ([^)]*) *[^ ]*:velmar::CImageReader::ComputeImageRange.*/\1/p' | head -1 |
  tr -d , >"$out/cg.count"
echo "ComputeImageRange inclusive: $(cat "$out/cg.count") instructions ($(sed -n 's/.*Collected : //p' "$out/cg.stderr") for the whole program)"

start_sim() {  # latency-ms; sets sim_pid and port
  "$sim" --bind 127.0.0.1 --port 0 --quiet --latency-ms "$1" >"$out/sim.log" 2>&1 &
  sim_pid=$!
  port=
  for _ in $(seq 100); do
    port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$out/sim.log")
    [ -n "$port" ] && return 0
    sleep 0.05
  done
  echo "bench: the simulator did not start"; cat "$out/sim.log"; exit 1
}
stop_sim() {
  kill -INT "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
  sim_pid=
}

echo
echo "== End to end: velmar-upgrade --json against velmar-sim on 127.0.0.1 ($runs runs each)"
for latency in 0 2; do
  for run in $(seq "$runs"); do
    start_sim "$latency"
    # Bound first, then the upgrade, on the same machine within seconds of each other.
    "$bench/velmar_host_timing" 2000 "$port" >"$out/timing-$latency-$run.txt"
    /usr/bin/time -v "$upgrade" --address 127.0.0.1 --port "$port" --json -q --plain \
      >"$out/upgrade-$latency-$run.json" 2>"$out/upgrade-$latency-$run.time"
    stop_sim
  done
  "$bench/velmar_stream_probe" "$latency" >"$out/probe-$latency.txt"
done

"$bench/velmar_idle_cpu" 10 >"$out/idle.txt"
/usr/bin/time -v "$upgrade" --info >/dev/null 2>"$out/info.time"
size -A "$upgrade" | awk '$1==".rodata"{print $2}' >"$out/rodata"
gui=$(find "$build" -maxdepth 3 -type f -name quorlin -perm -u+x 2>/dev/null | head -1)

python3 - "$out" "$runs" "$gui" <<'PY'
import json, re, statistics, sys, pathlib
out, runs, gui = pathlib.Path(sys.argv[1]), int(sys.argv[2]), sys.argv[3]

def kv(path):
    return {k: float(v) for k, v in (l.split() for l in path.read_text().split("\n") if l.strip())}

def peak_kb(path):
    return int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", path.read_text()).group(1))

print(f"{'latency':>7} {'run':>3} {'total s':>7} {'connect':>7} {'erase':>6} {'program':>7} "
      f"{'verify+run':>10} {'frames':>6} {'frames/s':>8} {'ms/frame':>8} {'sleep ms':>8} "
      f"{'dev rtt':>7} {'bound':>6} {'overhead':>8} {'ratio':>6}")
summary = {}
for latency in (0, 2):
    ratios, nominal = [], []
    for run in range(1, runs + 1):
        j = json.loads((out / f"upgrade-{latency}-{run}.json").read_text().strip().splitlines()[-1])
        t = kv(out / f"timing-{latency}-{run}.txt")
        s = j["seconds"]
        frames = j["program_frames"]
        per_frame = s["program"] / frames * 1000
        sleep = t["sleep_1ms_mean_us"] / 1000
        device = t["device_rtt_mean_us"] / 1000
        bound = max(device, sleep)
        bound_nominal = max(latency + t["udp_rtt_median_us"] / 1000, sleep)
        over = per_frame - bound
        ratios.append(over / bound)
        nominal.append((per_frame - bound_nominal) / bound_nominal)
        print(f"{latency:>5}ms {run:>3} {s['total']:>7.3f} {s['connect']:>7.3f} {s['erase']:>6.3f} "
              f"{s['program']:>7.3f} {s['verify_and_start']:>10.3f} {frames:>6} "
              f"{frames / s['program']:>8.0f} {per_frame:>8.3f} {sleep:>8.3f} {device:>7.3f} "
              f"{bound:>6.3f} {over:>+8.3f} {over / bound:>+6.1%}")
        if j["outcome"] != "verified":
            print(f"        outcome {j['outcome']}: this run is not a valid measurement")
    summary[latency] = (statistics.median(ratios), statistics.median(nominal))
print("bound = max(measured device round trip, measured 1 ms sleep); overhead = ms/frame - bound")
for latency, (r, n) in summary.items():
    verdict = "met" if r <= 0.10 else "MISSED"
    print(f"latency {latency} ms: median host overhead {r:+.1%} of the bound (goal <= 10%: {verdict}); "
          f"against the nominal bound max({latency} ms + loopback rtt, sleep): {n:+.1%}")

print("\n== Where a frame's period goes (in-process stream probe, mean per frame, us)")
print(f"{'latency':>7} {'period':>8} {'sleep+loop':>10} {'wait reply':>10} {'build+send':>10} {'empty passes':>12}")
for latency in (0, 2):
    p = kv(out / f"probe-{latency}.txt")
    print(f"{latency:>5}ms {p['probe_period_us']:>8.1f} {p['probe_sleep_us']:>10.1f} "
          f"{p['probe_wait_us']:>10.1f} {p['probe_build_us']:>10.1f} {int(p['probe_empty_passes']):>12}")

idle = kv(out / "idle.txt")
print("\n== Idle CPU of a connected engine (worker polling, nothing to send)")
print(f"{idle['idle_cpu_ms']:.1f} ms CPU in {idle['idle_wall_s']:.1f} s = "
      f"{idle['idle_cpu_percent_of_core']:.3f}% of one core (goal < 1%: "
      f"{'met' if idle['idle_cpu_percent_of_core'] < 1 else 'MISSED'})")

rodata = int((out / "rodata").read_text())
table = 1162920
upgrade_peak = max(peak_kb(out / f"upgrade-{l}-{r}.time") for l in (0, 2) for r in range(1, runs + 1))
info_peak = peak_kb(out / "info.time")
print("\n== Memory")
print(f"velmar-upgrade .rodata: {rodata} bytes (the record table is {table} bytes: "
      f"{'in .rodata' if rodata >= table else 'NOT in .rodata'})")
# --info walks the whole table once (image range), so the table's pages are resident in both;
# a heap copy of the table would show as about its size more in the upgrade.
extra = upgrade_peak - info_peak
print(f"peak RSS: upgrade {upgrade_peak} kB, --info (table walked, 5 MiB image buffer) {info_peak} kB; "
      f"the upgrade adds {extra} kB = {extra * 1024 / table:.2f}x the table "
      f"({'no heap copy' if extra * 1024 < table / 2 else 'LOOKS LIKE A COPY'})")
print(f"window: {'peak RSS not measured here' if gui else 'not built in ' + 'build/bench (VELMAR_GUI=OFF)'}")
PY
