"""One case of the release through velmar-upgrade --json to velmar-sim on 127.0.0.1, one upgrade at a time, each judged on the
simulator's flash dump. Usage (in a loopback-only namespace: scripts/loopback.sh):
  python3 scripts/pace_bench.py BUILD_DIR RELEASE_HEX RUNS "SIM FLAGS" [UPGRADE OPTIONS...]"""
import json, os, re, shlex, statistics, subprocess, sys, tempfile, time
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from release_judge import flash_of_hex, judge_simulator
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
    rep = json.loads(r.stdout)
    wrong, _ = judge_simulator(sim, dump, rep["outcome"], release)
    prog = rep.get("seconds", {})
    print(f"seed {seed}: {rep['outcome']} {prog.get('total'):.3f} s resends {rep.get('resends')} {'WRONG ' + wrong if wrong else ''}", flush=True)
    times.append(prog.get("total"))
print(f"median {statistics.median(times):.3f} s over {len(times)}")
