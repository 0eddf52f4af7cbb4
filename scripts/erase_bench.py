"""What a lost erase exchange costs: whole upgrades of the release through velmar-upgrade --json
against velmar-sim on 127.0.0.1 with the same loss each way. Each seed runs the default, and
another build's default beside it when one is given (--plain is no baseline here: at such loss
its fixed frame tries fail the run); a run whose erase step took over 0.3 s lost the erase's
exchange, or erased slowly. Every run has its own simulator (this build's), two at a time;
each run is judged on the simulator's flash dump (release_judge.py: the whole release, one
start, a start the simulator's loss took excused).

Usage: erase_bench.py BUILD_DIR BEFORE_BUILD_DIR|"" SEEDS LOSS [SIM FLAG...]
(the release is image/release/Tarven_Velmar_2_0_1.hex)
"""
import concurrent.futures
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from release_judge import flash_of_hex, wrong_outcome  # noqa: E402

RELEASE = flash_of_hex(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "image",
                                    "release", "Tarven_Velmar_2_0_1.hex"))
WORK = tempfile.mkdtemp()

build, before, seeds, loss, sim_flags = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5:]
# name: (velmar-upgrade, its options)
columns = {"default": (f"{build}/tools/upgrade/velmar-upgrade", [])}
if before:
    columns["before"] = (f"{before}/tools/upgrade/velmar-upgrade", [])


def run(column, seed):
    upgrade, options = columns[column]
    dump = os.path.join(WORK, f"{column}-{seed}.hex")
    sim = subprocess.Popen([f"{build}/tools/sim/velmar-sim", "--bind", "127.0.0.1", "--port", "0", "--quiet",
                            "--seed", str(seed), "--loss-in", loss, "--loss-out", loss, "--dump", dump] + sim_flags,
                           stdout=subprocess.PIPE, text=True)
    port = re.search(r":(\d+)", sim.stdout.readline()).group(1)
    r = subprocess.run([upgrade, "--address", "127.0.0.1", "--port", port, "--json", "--quiet"] + options,
                       capture_output=True, text=True, timeout=600)
    time.sleep(0.2)  # the start command's datagram lands before the simulator is asked
    sim.send_signal(signal.SIGINT)
    summary = sim.communicate(timeout=10)[0]
    report = json.loads(r.stdout)
    starts = int(re.search(r"\((\d+) run-app\)", summary).group(1))
    lost_starts = int(re.search(r"\((\d+) start\)", summary).group(1))
    flash = flash_of_hex(dump) if os.path.exists(dump) else {}
    result = {"outcome": report["outcome"], "total": report["seconds"]["total"],
              "wrong": wrong_outcome(report["outcome"], RELEASE, flash, starts, lost_starts),
              "erase": report["seconds"]["erase"], "erases": int(re.search(r"erase (\d+)", summary).group(1)),
              "started": "application started: yes" in summary}
    print(f"{column} seed {seed}: {result['outcome']} {result['total']:.2f} s, erase step {result['erase']:.2f} s, "
          f"{result['erases']} erases taken{' WRONG: ' + result['wrong'] if result['wrong'] else ''}",
          file=sys.stderr, flush=True)
    return result


jobs = [(c, s) for s in range(1, seeds + 1) for c in columns]
t_start = time.monotonic()
with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
    results = dict(zip(jobs, pool.map(lambda job: run(*job), jobs)))

print(f"\n{seeds} seeds each, --loss-in {loss} --loss-out {loss} {' '.join(sim_flags)}; "
      f"{time.monotonic() - t_start:.0f} s in all\n")
print("| run | verified | wrong | median s | erase step over 0.3 s | their erase step, median s | their median s |")
print("|---|---|---|---|---|---|---|")
for column in columns:
    mine = [results[(column, s)] for s in range(1, seeds + 1)]
    slow = [r for r in mine if r["erase"] > 0.3]
    wrong = sum(1 for r in mine if r["wrong"])
    print(f"| {column} | {sum(r['outcome'] == 'verified' for r in mine)}/{len(mine)} | {wrong} | "
          f"{statistics.median(r['total'] for r in mine):.2f} | {len(slow)} | "
          f"{statistics.median(r['erase'] for r in slow) if slow else 0:.2f} | "
          f"{statistics.median(r['total'] for r in slow) if slow else 0:.2f} |")
