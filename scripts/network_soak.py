"""The poor network's soak: whole upgrades of the release by velmar-upgrade with its default
flow (or OPTIONS), a fleet of DEVICES simulators at a time, each with the fault mix of the
network benchmark (2 % loss each way, 2 % duplicated and 1 % corrupted answers, 0-30 ms
jitter) and a seed of its own. Each device is judged on the whole release: its flash (the
simulator's --dump: the 5 MiB of program flash and the configuration area) equal to the
release written once over erased flash, and the application started exactly once, when the
outcome is verified; nothing started otherwise.

Usage: network_soak.py BUILD_DIR RELEASE_HEX SEEDS FIRST_SEED DEVICES [OPTIONS...]
"""
import json
import os
import re
import shlex
import statistics
import subprocess
import sys
import tempfile
import time

from release_judge import flash_of_hex, judge_simulator

build, release_hex = sys.argv[1], sys.argv[2]
seeds, first, devices = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
options = sys.argv[6:]
upgrade = f"{build}/tools/upgrade/velmar-upgrade"
sim_program = f"{build}/tools/sim/velmar-sim"
MIX = "--loss-in 0.02 --loss-out 0.02 --duplicate 0.02 --corrupt 0.01 --jitter-ms 30"
release = flash_of_hex(release_hex)
# Every fourth seed's simulator is also one of the zoo's devices, in turn: devices the protocol
# allows, under the same faults. VELMAR_SOAK_ZOO=0 leaves them out.
ZOO = [] if os.environ.get("VELMAR_SOAK_ZOO") == "0" else [
    line.split()[0] for line in subprocess.run([sim_program, "--zoo", "list"], capture_output=True,
                                               text=True, check=True).stdout.splitlines()
    if line.strip()]


def zoo_of(seed):
    return ZOO[(seed // 4) % len(ZOO)] if ZOO and seed % 4 == 0 else None


def round_of(seed_list, workdir):
    sims = []
    for seed in seed_list:
        dump = os.path.join(workdir, f"flash-{seed}.hex")
        zoo = ["--zoo", zoo_of(seed)] if zoo_of(seed) else []
        sim = subprocess.Popen([sim_program, "--bind", "127.0.0.1", "--port", "0", "--quiet",
                                "--seed", str(seed), "--dump", dump] + shlex.split(MIX) + zoo,
                               stdout=subprocess.PIPE, text=True)
        port = int(re.search(r":(\d+)", sim.stdout.readline()).group(1))
        sims.append((seed, port, sim, dump))
    args = [upgrade, "--json", "--quiet", "--jobs", str(len(sims))]
    for _, port, _, _ in sims:
        args += ["--address", f"127.0.0.1:{port}"]
    t0 = time.monotonic()
    r = subprocess.run(args + options, capture_output=True, text=True, timeout=1800)
    wall = time.monotonic() - t0
    by_port = {}
    for line in r.stdout.splitlines():
        doc = json.loads(line)
        if "summary" not in doc:
            by_port[doc["port"]] = doc
    time.sleep(0.3)  # the start commands land before the simulators are asked
    results = []
    for seed, port, sim, dump in sims:
        doc = by_port.get(port, {"outcome": "missing", "failed_at": None, "seconds": {"total": 0}})
        outcome = doc["outcome"]
        wrong, starts = judge_simulator(sim, dump, outcome, release, timeout=30)
        results.append({"seed": seed, "outcome": outcome, "failed_at": doc.get("failed_at"),
                        "seconds": doc["seconds"]["total"], "wrong": wrong,
                        "lost_start": outcome == "verified" and starts == 0})
        print(f"seed {seed}{' (' + zoo_of(seed) + ')' if zoo_of(seed) else ''}: {outcome} "
              f"{doc.get('failed_at') or ''} {doc['seconds']['total']:.1f} s"
              f"{' WRONG: ' + wrong if wrong else ''}", file=sys.stderr, flush=True)
    return results, wall


with open("/proc/loadavg") as f:
    print(f"velmar-upgrade {' '.join(options) or '(default flow)'}; velmar-sim {MIX}"
          f"{'; every fourth seed a zoo device' if ZOO else ''}; "
          f"{devices} devices at a time; load average {' '.join(f.read().split()[:3])}", flush=True)
results, walls = [], []
with tempfile.TemporaryDirectory() as workdir:
    all_seeds = list(range(first, first + seeds))
    for i in range(0, len(all_seeds), devices):
        got, wall = round_of(all_seeds[i:i + devices], workdir)
        results += got
        walls.append(wall)

failed = {}
for r in results:
    if r["outcome"] != "verified":
        key = f"{r['outcome']} ({r['failed_at']})"
        failed[key] = failed.get(key, 0) + 1
times = [r["seconds"] for r in results]
print(f"\n| what | count |\n|---|---:|")
print(f"| runs | {len(results)} |")
print(f"| verified | {sum(r['outcome'] == 'verified' for r in results)} |")
print(f"| of which the start was lost on the way | {sum(r['lost_start'] for r in results)} |")
for key, count in sorted(failed.items()):
    print(f"| failed: {key} | {count} |")
print(f"| wrong outcomes | {sum(bool(r['wrong']) for r in results)} |")
print(f"| median time | {statistics.median(times):.1f} s |")
print(f"| worst time | {max(times):.1f} s |")
print(f"| wall time, {len(walls)} fleets | {sum(walls):.0f} s |")
for r in results:
    if r["wrong"]:
        print(f"WRONG seed {r['seed']}: {r['wrong']}")
with open("/proc/loadavg") as f:
    print(f"load average at the end: {' '.join(f.read().split()[:3])}")
sys.exit(1 if any(r["wrong"] for r in results) else 0)
