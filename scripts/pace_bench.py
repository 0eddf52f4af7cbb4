"""One case of the release through velmar-upgrade --json to velmar-sim on 127.0.0.1, one upgrade at a time, each judged on the
simulator's flash dump. Usage (in a loopback-only namespace: scripts/loopback.sh):
  python3 scripts/pace_bench.py BUILD_DIR RELEASE_HEX RUNS "SIM FLAGS" [UPGRADE OPTIONS...]"""
import json, os, re, shlex, signal, statistics, subprocess, sys, tempfile, time
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from release_judge import flash_of_hex, wrong_outcome
build, hexf, runs, flags = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
opts = sys.argv[5:]
release = flash_of_hex(hexf)
wd = tempfile.mkdtemp()
times = []
for seed in range(1, runs + 1):
    dump = os.path.join(wd, "f.hex")
    sim = subprocess.Popen([f"{build}/tools/sim/velmar-sim", "--bind", "127.0.0.1", "--port", "0", "--quiet",
                            "--seed", str(seed), "--dump", dump] + shlex.split(flags), stdout=subprocess.PIPE, text=True)
    port = re.search(r":(\d+)", sim.stdout.readline()).group(1)
    r = subprocess.run([f"{build}/tools/upgrade/velmar-upgrade", "--address", "127.0.0.1", "--port", port,
                        "--json", "--quiet"] + opts, capture_output=True, text=True, timeout=900)
    time.sleep(0.2)
    sim.send_signal(signal.SIGINT)
    summary = sim.communicate(timeout=10)[0]
    rep = json.loads(r.stdout)
    starts = int(re.search(r"\((\d+) run-app\)", summary).group(1))
    lost = int(re.search(r"\((\d+) start\)", summary).group(1))
    flash = flash_of_hex(dump) if os.path.exists(dump) else {}
    if os.path.exists(dump): os.unlink(dump)
    wrong = wrong_outcome(rep["outcome"], release, flash, starts, lost)
    prog = rep.get("seconds", {})
    print(f"seed {seed}: {rep['outcome']} {prog.get('total'):.3f} s resends {rep.get('resends')} {'WRONG ' + wrong if wrong else ''}", flush=True)
    times.append(prog.get("total"))
print(f"median {statistics.median(times):.3f} s over {len(times)}")
