"""Fleet benchmark: N simulated devices on 127.0.0.10 and on, in one velmar-sim --devices N
process, upgraded at once by one velmar-upgrade; wall time against one device in the same run,
the tool's CPU per device upgrade, peak threads and RSS, and the wire as the devices saw it
(frames, resends, gaps between program frames). Run inside a loopback-only namespace
(scripts/fleet_bench.sh does)."""
import json
import os
import resource
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import time

UPGRADE, SIM = sys.argv[1:3]
SIZES = [int(n) for n in sys.argv[3].split(",")] if len(sys.argv) > 3 else [1, 8, 32, 64]
JOBS = sys.argv[4] if len(sys.argv) > 4 and sys.argv[4] else None
REPEATS = int(sys.argv[5]) if len(sys.argv) > 5 else 3
# The devices' own pace, e.g. VELMAR_SIM_OPTS="--write-ms 1": a device that sets the pace.
SIM_OPTS = shlex.split(os.environ.get("VELMAR_SIM_OPTS", ""))
LIST = f"/tmp/velmar-fleet-bench-{os.getpid()}.txt"
TICKS = 100  # clock ticks a second in /proc/PID/stat


def start_sims(n):
    sim = subprocess.Popen([SIM, "--bind", "127.0.0.10", "--devices", str(n), "--quiet"] + SIM_OPTS,
                           stdout=subprocess.PIPE, text=True)
    assert "listening" in sim.stdout.readline()
    return sim


def sim_summary(sim):
    """Stops the simulator and reads its totals: good frames by command and the program gaps."""
    sim.send_signal(signal.SIGINT)
    # The summary wraps within 80 columns; a line it goes on in is indented four more.
    text = re.sub(r"\n {4,}", " ", sim.communicate()[0])
    counts = re.search(r"(?:all|summary): (\d+) good frames.*?program (\d+)", text, re.S)
    gaps = re.search(r"program frame gaps: (\d+), min ([\d.]+) ms, median under ([\d.]+) ms, "
                     r"90% under ([\d.]+) ms", text)
    return {"frames": int(counts.group(1)), "program": int(counts.group(2)),
            "gap_min": float(gaps.group(2)), "gap_median": float(gaps.group(3)),
            "gap_90": float(gaps.group(4))}


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime


def run(n):
    sim = start_sims(n)
    sims_cpu0 = cpu_seconds(sim.pid)
    # An address file makes even one device a fleet run, with the fleet's JSON lines.
    with open(LIST, "w") as f:
        f.writelines(f"127.0.0.{10 + i}\n" for i in range(n))
    args = [UPGRADE, "--json", "--quiet", "--addresses", LIST]
    if JOBS:
        args += ["--jobs", JOBS]
    t0 = time.monotonic()
    # Its JSON goes to a file: a pipe read only at the end would fill (64 KiB) and stall the fleet.
    out_file = tempfile.TemporaryFile(mode="w+")
    proc = subprocess.Popen(args, stdout=out_file, stderr=subprocess.DEVNULL, text=True)
    threads = rss = 0
    while proc.poll() is None:
        try:
            status = open(f"/proc/{proc.pid}/status").read()
            threads = max(threads, int(re.search(r"Threads:\s+(\d+)", status).group(1)))
            rss = max(rss, int(re.search(r"VmHWM:\s+(\d+)", status).group(1)))
        except (FileNotFoundError, AttributeError, ProcessLookupError):
            pass
        time.sleep(0.02)
    wall = time.monotonic() - t0
    # The tool's own CPU, all of it: the children's times of this process are the one child's.
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = usage.ru_utime + usage.ru_stime - run.children_cpu
    run.children_cpu = usage.ru_utime + usage.ru_stime
    out_file.seek(0)
    out = out_file.read().splitlines()
    out_file.close()
    sims_cpu = cpu_seconds(sim.pid) - sims_cpu0
    wire = sim_summary(sim)
    run.children_cpu = sum(resource.getrusage(resource.RUSAGE_CHILDREN)[:2])
    docs = [json.loads(line) for line in out]
    summary = docs[-1]["summary"]
    seconds = [d["seconds"]["total"] for d in docs[:-1]]
    return {"n": n, "wall": wall, "fleet": summary["seconds"], "outcomes": summary["outcomes"],
            "device_median": sorted(seconds)[len(seconds) // 2], "device_max": max(seconds),
            "cpu": cpu, "sims_cpu": sims_cpu, "threads": threads, "rss_kb": rss,
            "resends": sum(d["resends"] for d in docs[:-1]), **wire}


run.children_cpu = 0.0


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def main():
    load_before = os.getloadavg()[0]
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
    print(f"medians of {REPEATS}; jobs {JOBS or 'default'}; simulators in one velmar-sim --devices "
          f"process; load average {load_before:.2f} before, {os.getloadavg()[0]:.2f} after")
    print("| devices | fleet s | ratio to one | device median s | slowest s | outcomes "
          "| upgrade CPU s per device | simulator CPU s per device | peak threads | peak RSS MB "
          "| program frames per device | resends | program gap min / median / 90% ms |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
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
              f"| {max(r['threads'] for r in rs)} | {max(r['rss_kb'] for r in rs) / 1024:.1f} "
              f"| {median(r['program'] / n for r in rs):.1f} | {sum(r['resends'] for r in rs)} "
              f"| {min(r['gap_min'] for r in rs):.2f} / {median(r['gap_median'] for r in rs):.1f} "
              f"/ {median(r['gap_90'] for r in rs):.1f} |", flush=True)


main()
