"""Fleet benchmark: N velmar-sim processes on 127.0.0.10 and on, upgraded at once by one
velmar-upgrade; wall time against one device in the same run, CPU per device, peak threads and
RSS. Run inside a loopback-only namespace (scripts/fleet_bench.sh does)."""
import json
import os
import re
import subprocess
import sys
import time

UPGRADE, SIM = sys.argv[1:3]
SIZES = [int(n) for n in sys.argv[3].split(",")] if len(sys.argv) > 3 else [1, 8, 32, 64]
JOBS = sys.argv[4] if len(sys.argv) > 4 and sys.argv[4] else None
REPEATS = int(sys.argv[5]) if len(sys.argv) > 5 else 3
LIST = f"/tmp/velmar-fleet-bench-{os.getpid()}.txt"
TICKS = 100  # clock ticks a second in /proc/PID/stat


def start_sims(n):
    sims = []
    for i in range(n):
        sims.append(subprocess.Popen([SIM, "--bind", f"127.0.0.{10 + i}", "--quiet"],
                                     stdout=subprocess.PIPE, text=True))
    for sim in sims:
        assert "listening" in sim.stdout.readline()
    return sims


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime


def run(n):
    sims = start_sims(n)
    sims_cpu0 = sum(cpu_seconds(s.pid) for s in sims)
    # An address file makes even one device a fleet run, with the fleet's JSON lines.
    with open(LIST, "w") as f:
        f.writelines(f"127.0.0.{10 + i}\n" for i in range(n))
    args = [UPGRADE, "--json", "--quiet", "--addresses", LIST]
    if JOBS:
        args += ["--jobs", JOBS]
    t0 = time.monotonic()
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    threads = rss = cpu = 0
    while proc.poll() is None:
        try:
            status = open(f"/proc/{proc.pid}/status").read()
            threads = max(threads, int(re.search(r"Threads:\s+(\d+)", status).group(1)))
            rss = max(rss, int(re.search(r"VmHWM:\s+(\d+)", status).group(1)))
            cpu = cpu_seconds(proc.pid)
        except (FileNotFoundError, AttributeError, ProcessLookupError):
            pass
        time.sleep(0.02)
    wall = time.monotonic() - t0
    out = proc.stdout.read().splitlines()
    sims_cpu = sum(cpu_seconds(s.pid) for s in sims) - sims_cpu0
    for sim in sims:
        sim.terminate()
        sim.wait()
    docs = [json.loads(line) for line in out]
    summary = docs[-1]["summary"]
    seconds = [d["seconds"]["total"] for d in docs[:-1]]
    return {"n": n, "wall": wall, "fleet": summary["seconds"], "outcomes": summary["outcomes"],
            "device_median": sorted(seconds)[len(seconds) // 2], "device_max": max(seconds),
            "cpu": cpu, "sims_cpu": sims_cpu, "threads": threads, "rss_kb": rss}


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def main():
    # Each repetition measures one device and then every fleet size, so each ratio compares runs
    # made minutes apart at most on a machine whose load changes; the table gives medians.
    runs = {n: [] for n in [1] + SIZES}
    ratios = {n: [] for n in SIZES}
    for _ in range(REPEATS):
        one = run(1)
        runs[1].append(one)
        for n in SIZES:
            r = one if n == 1 else run(n)
            if n != 1:
                runs[n].append(r)
            ratios[n].append(r["fleet"] / one["fleet"])
    print(f"medians of {REPEATS}; jobs {JOBS or 'default'}; simulators as velmar-sim processes")
    print("| devices | fleet s | ratio to one | device median s | slowest s | outcomes "
          "| upgrade CPU s per device | simulators' CPU s per device | peak threads | peak RSS MB |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for n in SIZES:
        rs = runs[n]
        outcomes = {}
        for r in rs:
            for k, v in r["outcomes"].items():
                outcomes[k] = outcomes.get(k, 0) + v
        print(f"| {n} | {median(r['fleet'] for r in rs):.2f} | {median(ratios[n]):.2f} "
              f"(" + ", ".join(f"{x:.2f}" for x in ratios[n]) + ") "
              f"| {median(r['device_median'] for r in rs):.2f} | {median(r['device_max'] for r in rs):.2f} "
              f"| {', '.join(f'{k} {v}' for k, v in outcomes.items())} "
              f"| {median(r['cpu'] / n for r in rs):.3f} | {median(r['sims_cpu'] / n for r in rs):.3f} "
              f"| {max(r['threads'] for r in rs)} | {max(r['rss_kb'] for r in rs) / 1024:.1f} |", flush=True)


main()
