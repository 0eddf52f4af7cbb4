"""The release through velmar-upgrade --json to velmar-sim on 127.0.0.1, one upgrade at a time, each judged on the
simulator's flash dump. Usage (in a loopback-only namespace: scripts/loopback.sh):
  python3 scripts/pace_bench.py BUILD_DIR RELEASE_HEX RUNS "SIM FLAGS" [UPGRADE OPTIONS...]   one case
  python3 scripts/pace_bench.py BUILD_DIR RELEASE_HEX RUNS --pace [UPGRADE OPTIONS...]        the pace cases
The pace cases: a clean loopback, a device that writes a frame in 0.5 ms and queues what comes meanwhile
(--write-ms 0.5), and one that drops it (--zoo one-frame). For a device with a write time, the program phase
(JSON seconds.program) is also given over its frames' write time alone (program frames x write ms): the share
of the device's own pace the host adds. Exits 1 on a wrong outcome."""
import json, os, re, shlex, statistics, subprocess, sys, tempfile, time
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from release_judge import flash_of_hex, judge_simulator

# name, simulator flags, the device's write time per frame in ms (0: none)
PACE_CASES = [("clean loopback", "", 0), ("--write-ms 0.5", "--write-ms 0.5", 0.5),
              ("--zoo one-frame", "--zoo one-frame", 0.5)]

build, hexf, runs, flags = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
opts = sys.argv[5:]
release = flash_of_hex(hexf)
wd = tempfile.mkdtemp()


def run_case(name, sim_flags, write_ms):
    totals, programs, ratios, wrongs = [], [], [], 0
    for seed in range(1, runs + 1):
        dump = os.path.join(wd, "f.hex")
        sim = subprocess.Popen([f"{build}/tools/sim/velmar-sim", "--bind", "127.0.0.1", "--port", "0", "--quiet",
                                "--seed", str(seed), "--dump", dump] + shlex.split(sim_flags),
                               stdout=subprocess.PIPE, text=True)
        port = re.search(r":(\d+)", sim.stdout.readline()).group(1)
        r = subprocess.run([f"{build}/tools/upgrade/velmar-upgrade", "--address", "127.0.0.1", "--port", port,
                            "--json", "--quiet"] + opts, capture_output=True, text=True, timeout=900)
        time.sleep(0.2)
        rep = json.loads(r.stdout)
        wrong, _ = judge_simulator(sim, dump, rep["outcome"], release)
        wrongs += bool(wrong)
        secs = rep.get("seconds", {})
        totals.append(secs.get("total"))
        programs.append(secs.get("program"))
        line = (f"{name + ' ' if name else ''}run {seed}: {rep['outcome']} {secs.get('total'):.3f} s, program {secs.get('program'):.3f} s, "
                f"resends {rep.get('resends')}, answers after {(rep.get('resend_timing') or {}).get('smoothed_ms')} ms (smoothed)")
        if write_ms:
            ratios.append(secs.get("program") / (rep["program_frames"] * write_ms / 1000))
            line += f", {ratios[-1]:.3f} x {rep['program_frames']} x {write_ms} ms"
        print(line + (" WRONG " + wrong if wrong else ""), flush=True)
    return {"total": statistics.median(totals), "program": statistics.median(programs),
            "ratio": statistics.median(ratios) if ratios else None, "wrong": wrongs}


if flags != "--pace":
    result = run_case("", flags, 0)
    print(f"median {result['total']:.3f} s over {runs}")
    sys.exit(1 if result["wrong"] else 0)

with open("/proc/loadavg") as f:
    load = " ".join(f.read().split()[:3])
print(f"the pace cases, {runs} runs each, velmar-upgrade {' '.join(opts) or '(default)'}; load average {load}",
      flush=True)
results = [(name, run_case(name, sim_flags, write_ms)) for name, sim_flags, write_ms in PACE_CASES]
print(f"\n| case | total, median of {runs} | program phase, median | program / (frames x write time) | wrong |")
print("|---|---|---|---|---|")
for name, r in results:
    ratio = f"{r['ratio']:.3f}" if r["ratio"] is not None else "-"
    print(f"| {name} | {r['total']:.3f} s | {r['program']:.3f} s | {ratio} | {r['wrong']} |")
sys.exit(1 if any(r["wrong"] for _, r in results) else 0)
