"""One table of whole upgrades of the release on a poor network: velmar-upgrade --json against
velmar-sim on 127.0.0.1, each case run with the command line's default flow and with the plain
flow (3 x 500 ms, no checkpoints), one upgrade at a time, with the machine's load. Each run is
judged on the whole release from the simulator's flash dump, not on the tool's word alone.

Usage: network_bench.py BUILD_DIR RELEASE_HEX SEEDS PLAIN_SEEDS
The two columns' options come from VELMAR_NEW_OPTS and VELMAR_PLAIN_OPTS (set by
network_bench.sh). SEEDS seeds for the faulty cases, 5 runs (at most SEEDS) for the clean ones;
PLAIN_SEEDS caps the plain flow's seeds where it is no case's baseline (it takes minutes a run).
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
seeds, plain_seeds = int(sys.argv[3]), int(sys.argv[4])
new_opts = shlex.split(os.environ.get("VELMAR_NEW_OPTS", ""))
plain_opts = shlex.split(os.environ.get("VELMAR_PLAIN_OPTS", "--plain"))
upgrade = f"{build}/tools/upgrade/velmar-upgrade"
sim_program = f"{build}/tools/sim/velmar-sim"
release = flash_of_hex(release_hex)
workdir = tempfile.mkdtemp(prefix="velmar-net-bench-")

CLEAN_RUNS = min(5, seeds)
MIX = "--loss-in 0.02 --loss-out 0.02 --duplicate 0.02 --corrupt 0.01 --jitter-ms 30"
# name, simulator flags, runs, whether the plain flow there is some case's baseline
CASES = [
    ("clean loopback", "", CLEAN_RUNS, True),
    ("slow device", "--crc-ms-per-kib 2 --write-ms 0.5", CLEAN_RUNS, True),
    ("5 % loss each way", "--loss-in 0.05 --loss-out 0.05", seeds, False),
    ("jitter alone", "--jitter-ms 30", seeds, True),
    ("loss, duplicates, corruption, jitter", MIX, seeds, False),
    ("power save", "--late 0.03 --late-ms 100", seeds, True),
]
# case: (goal, the case whose plain flow is the baseline, bound on new / baseline, verified share)
GOALS = {
    "clean loopback": ("new <= 1.02 x plain", "clean loopback", 1.02, 1.0),
    "slow device": ("new <= 1.05 x plain, same device", "slow device", 1.05, 1.0),
    "5 % loss each way": ("new <= 1.8 x plain clean, 20/20", "clean loopback", 1.8, 1.0),
    "loss, duplicates, corruption, jitter": ("new <= 1.15 x plain under jitter alone, >= 19/20",
                                             "jitter alone", 1.15, 0.95),
    "power save": ("new <= 0.5 x plain, same device, 20/20", "power save", 0.5, 1.0),
}
# The zoo: devices that keep to the protocol's letter and no more, on a clean network. The
# default must verify each one the plain flow verifies, in at most 1.10 x the plain flow's time
# plus the longest single CRC answer the device gave in the run (1 s for a device that answered
# no small range).
ZOO = [line.split()[0] for line in
       subprocess.run([sim_program, "--zoo", "list"], capture_output=True, text=True,
                      check=True).stdout.splitlines() if line.strip()]
if os.environ.get("VELMAR_BENCH_SMOKE") == "1":  # the bench's own check: every step once
    CASES, ZOO = CASES[:1], ZOO[:1]


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def run(options, flags, seed):
    dump = os.path.join(workdir, "flash.hex")
    sim = subprocess.Popen([sim_program, "--bind", "127.0.0.1", "--port", "0", "--quiet", "--seed", str(seed),
                            "--dump", dump] + shlex.split(flags), stdout=subprocess.PIPE, text=True)
    port = re.search(r":(\d+)", sim.stdout.readline()).group(1)
    r = subprocess.run([upgrade, "--address", "127.0.0.1", "--port", port, "--json", "--quiet"] + options,
                       capture_output=True, text=True, timeout=900)
    time.sleep(0.2)  # the start command's datagram lands before the simulator is asked
    report = json.loads(r.stdout)
    wrong, starts = judge_simulator(sim, dump, report["outcome"], release)
    flow = report.get("flow") or {}
    longest = (flow.get("longest_crc_ms") or 0) / 1000
    if flow.get("probe_ms") is None:
        longest = max(longest, 1.0)  # a device that answered no small range
    return {"outcome": report["outcome"], "seconds": report["seconds"]["total"],
            "resends": report.get("resends", 0), "starts": starts, "longest_crc_s": longest,
            "checked": bool(flow.get("checked")),
            "wrong": wrong}


def summarize(results):
    ok = [r for r in results if r["outcome"] == "verified"]
    wrong = sum(1 for r in results if r["wrong"])
    return {"n": len(results), "ok": len(ok), "wrong": wrong,
            "longest_crc_s": max(r["longest_crc_s"] for r in results),
            "checked": sum(1 for r in results if r["checked"]),
            "median": statistics.median(r["seconds"] for r in results),
            "worst": max(r["seconds"] for r in results),
            "resends": statistics.median(r["resends"] for r in results)}


print(f"velmar-upgrade new default: {' '.join(new_opts) or '(no options)'}; "
      f"plain flow: {' '.join(plain_opts)}", flush=True)
print(f"{os.cpu_count()} cores; load average at the start: {load()}", flush=True)
t0 = time.monotonic()
table = {}
for name, flags, runs, baseline in CASES:
    for column, options in (("new", new_opts), ("plain", plain_opts)):
        n = runs if column == "new" or baseline else min(runs, plain_seeds)
        results = []
        for seed in range(1, n + 1):
            results.append(run(options, flags, seed))
            r = results[-1]
            print(f"  {name} [{flags or 'no faults'}] {column} seed {seed}: {r['outcome']} "
                  f"{r['seconds']:.2f} s, {r['resends']} resends, {r['starts']} starts"
                  f"{' WRONG: ' + r['wrong'] if r['wrong'] else ''}",
                  file=sys.stderr, flush=True)
        table[(name, column)] = summarize(results)

print(f"\n{time.monotonic() - t0:.0f} s in all; load average at the end: {load()}\n")
print("| case | velmar-sim flags | new: verified | new: median s | plain: verified | plain: median s "
      "| new / plain | goal | ratio | met |")
print("|---|---|---|---|---|---|---|---|---|---|")
for name, flags, runs, baseline in CASES:
    new, plain = table[(name, "new")], table[(name, "plain")]
    goal, ratio, met = "-", "-", "-"
    if name in GOALS:
        text, base_case, bound, share = GOALS[name]
        base = table[(base_case, "plain")]["median"]
        value = new["median"] / base
        goal, ratio = text, f"{value:.2f}"
        met = "yes" if value <= bound and new["ok"] >= share * new["n"] and new["wrong"] == 0 else "no"
    wrong = f", {new['wrong'] + plain['wrong']} wrong" if new["wrong"] + plain["wrong"] else ""
    print(f"| {name} | `{flags or '-'}` | {new['ok']}/{new['n']}{wrong} | {new['median']:.2f} | "
          f"{plain['ok']}/{plain['n']} | {plain['median']:.2f} | {new['median'] / plain['median']:.2f} | "
          f"{goal} | {ratio} | {met} |")
zoo = {}
for device in ZOO:
    for column, options in (("new", new_opts), ("plain", plain_opts)):
        results = []
        for seed in range(1, CLEAN_RUNS + 1):
            results.append(run(options, f"--zoo {device}", seed))
            r = results[-1]
            print(f"  zoo {device} {column} seed {seed}: {r['outcome']} {r['seconds']:.2f} s"
                  f"{' WRONG: ' + r['wrong'] if r['wrong'] else ''}", file=sys.stderr, flush=True)
        zoo[(device, column)] = summarize(results)
print("\n| zoo device (clean network) | new: verified | new: checked | new: median s | "
      "plain: verified | plain: median s | longest CRC answer s | bound s | met |")
print("|---|---|---|---|---|---|---|---|---|")
for device in ZOO:
    new, plain = zoo[(device, "new")], zoo[(device, "plain")]
    bound = 1.10 * plain["median"] + new["longest_crc_s"]
    met = "yes" if (new["median"] <= bound and new["wrong"] == 0 and
                    (plain["ok"] < plain["n"] or new["ok"] == new["n"])) else "no"
    print(f"| {device} | {new['ok']}/{new['n']} | {new['checked']}/{new['n']} | "
          f"{new['median']:.2f} | {plain['ok']}/{plain['n']} | {plain['median']:.2f} | "
          f"{new['longest_crc_s']:.2f} | {bound:.2f} | {met} |")
print(f"\n{time.monotonic() - t0:.0f} s in all with the zoo; load average: {load()}")
print("\nMedians over all runs of a case (verified or not); wrong = verified while the flash dump "
      "differs from the release or the application did not start exactly once (a start the "
      "simulator's loss took counted apart), or a start without verified.")
os.rmdir(workdir)
wrong = sum(r["wrong"] for r in list(table.values()) + list(zoo.values()))
if wrong:
    print(f"\n{wrong} WRONG outcomes: the tool said verified where the device does not hold the "
          "release, or started it other than once", file=sys.stderr)
    sys.exit(1)
