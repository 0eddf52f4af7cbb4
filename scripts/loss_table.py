"""The loss table of docs/PERFORMANCE.md: whole upgrades of the release through velmar-upgrade
--json against velmar-sim on 127.0.0.1 with the same loss each way, for several seeds and
program-frame settings (tries x resend ms). Two runs at a time; every run has its own simulator.

Usage: loss_table.py BUILD_DIR SEEDS LOSS SETTING...      e.g. loss_table.py build/default 20 0.05 3x500
"""
import concurrent.futures
import json
import re
import signal
import statistics
import subprocess
import sys
import time

build, seeds, loss = sys.argv[1], int(sys.argv[2]), sys.argv[3]
settings = [tuple(int(v) for v in s.split("x")) for s in sys.argv[4:]]
upgrade = f"{build}/tools/upgrade/velmar-upgrade"
sim_program = f"{build}/tools/sim/velmar-sim"


def run(tries, resend_ms, seed):
    sim = subprocess.Popen([sim_program, "--bind", "127.0.0.1", "--port", "0", "--quiet", "--seed", str(seed),
                            "--loss-in", loss, "--loss-out", loss], stdout=subprocess.PIPE, text=True)
    port = re.search(r":(\d+)", sim.stdout.readline()).group(1)
    t0 = time.monotonic()
    r = subprocess.run([upgrade, "--address", "127.0.0.1", "--port", port, "--json", "--quiet",
                        "--tries", str(tries), "--resend-ms", str(resend_ms)],
                       capture_output=True, text=True, timeout=600)
    wall = time.monotonic() - t0
    time.sleep(0.2)  # the start command's datagram lands before the simulator is asked
    sim.send_signal(signal.SIGINT)
    summary = sim.communicate(timeout=10)[0]
    report = json.loads(r.stdout)
    started = "application started: yes" in summary
    print(f"{tries}x{resend_ms} seed {seed}: {report['outcome']} {report['failed_at'] or ''} "
          f"{report['seconds']['total']:.1f} s, resends {report['resends']}, started {started}",
          file=sys.stderr, flush=True)
    return {"outcome": report["outcome"], "failed_at": report["failed_at"], "seconds": report["seconds"]["total"],
            "wall": wall, "resends": report["resends"], "started": started}


jobs = [(t, d, s) for t, d in settings for s in range(1, seeds + 1)]
t_start = time.monotonic()
with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
    results = list(pool.map(lambda job: run(*job), jobs))

print(f"\n{seeds} seeds each, --loss-in {loss} --loss-out {loss}; {time.monotonic() - t_start:.0f} s in all\n")
print("| tries x resend | verified | median s, verified | median s, all runs | worst s | failed at | wrong |")
print("|---|---|---|---|---|---|---|")
for tries, resend_ms in settings:
    mine = [r for (t, d, _), r in zip(jobs, results) if (t, d) == (tries, resend_ms)]
    ok = [r for r in mine if r["outcome"] == "verified"]
    # A run is wrong when it says verified and the device did not start, or the reverse.
    wrong = sum(1 for r in mine if (r["outcome"] == "verified") != r["started"])
    failed = {}
    for r in mine:
        if r["outcome"] != "verified":
            failed[r["failed_at"]] = failed.get(r["failed_at"], 0) + 1
    med_ok = f"{statistics.median(r['seconds'] for r in ok):.1f}" if ok else "-"
    print(f"| {tries} x {resend_ms} ms | {len(ok)}/{len(mine)} | {med_ok} | "
          f"{statistics.median(r['seconds'] for r in mine):.1f} | {max(r['seconds'] for r in mine):.1f} | "
          f"{', '.join(f'{k} {v}' for k, v in sorted(failed.items())) or '-'} | {wrong} |")
