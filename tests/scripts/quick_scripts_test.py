"""The benchmarks and soaks the docs tell a reader to run, each in its smallest form, all at once:
each script must still build what it needs, run on loopback alone, judge its upgrades and print
its table. A script that breaks (a renamed option, a moved binary, a table that no longer forms)
fails here, not in the hands of whoever runs it next for a figure. The figures themselves mean
nothing at this size and are not checked; a wrong outcome is.

Usage: quick_scripts_test.py SOURCE_DIR BUILD_DIR
"""
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile
import unittest

SOURCE, BUILD = sys.argv[1], sys.argv[2]
del sys.argv[1:3]

# script and arguments, extra environment, lines the output must hold (each a regex, multiline)
SCRIPTS = [
    ("scan_bench.sh 1", {}, [r"^run 1: [\d.]+ s, 20 of 254 answered$"]),
    ("fleet_bench.sh 2 2 1", {}, [r"^\| 2 \| [\d.]+ \| .*\| verified 2 \|"]),
    ("fleet_soak.sh 1 1 2", {}, [r"^\| wrong outcomes +\| +0 \|$"]),
    ("soak.sh 1", {"VELMAR_SOAK_CYCLES": "3"},
     [r"^\| wrong outcomes +\| +0 \|$", r"ConnectCycles\.\w+ \(\d+ ms\)|PASSED.*1 test"]),
    ("network_soak.sh 1 1 1", {}, [r"^\| wrong outcomes \| 0 \|$"]),
    ("sim_fleet_bench.sh 2", {"THREADS": "1"},
     [r"^one velmar-sim --devices 2 --threads 1: 2 upgrades in [\d.]+ s \(0 failed\)",
      r"^2 velmar-sim processes: 2 upgrades in [\d.]+ s \(0 failed\)"]),
    ("checkpoint_bench.sh 0", {}, [r"resumed at frame \d+ .*\(verified\)"]),
    ("loss_table.sh 1 0.01 3x500", {}, [r"^\| 3 x 500 ms \| [01]/1 \| .*\| 0 \|$"]),
    ("erase_bench.sh 1 0.01", {}, [r"^\| default \| [01]/1 \| 0 \| "]),
    ("network_bench.sh --smoke", {},
     [r"^\| clean loopback \| `-` \| 1/1 \| ", r"^\| zoo device \(clean network\)"]),
    ("pace_bench.sh 1", {},
     [r"^\| clean loopback \| [\d.]+ s \| [\d.]+ s \| - \| 0 \|$",
      r"^\| --zoo one-frame \| [\d.]+ s \| [\d.]+ s \| [\d.]+ \| 0 \|$"]),
    ("bench.sh 1", {"VELMAR_BENCH_BUILD": os.path.join(BUILD, "quick-scripts-bench")},
     [r"^ComputeImageRange inclusive: \d+ instructions", r"^latency 2 ms: median host overhead"]),
]
BUILD_ENV = ("VELMAR_SOAK_BUILD", "VELMAR_BENCH_BUILD", "VELMAR_LOSS_BUILD", "VELMAR_NET_BUILD",
             "VELMAR_ERASE_BUILD")


def run(command, extra):
    env = dict(os.environ, **{name: BUILD for name in BUILD_ENV})
    env.update(extra)
    # Each script makes a loopback-only namespace of its own (the test runs inside one already),
    # so the scripts' fixed ports cannot meet.
    env.pop("VELMAR_IN_NAMESPACE", None)
    name, *args = command.split()
    with tempfile.TemporaryFile("w+") as out:
        rc = subprocess.run(["bash", os.path.join(SOURCE, "scripts", name), *args], cwd=SOURCE,
                            env=env, stdout=out, stderr=subprocess.STDOUT, timeout=900).returncode
        out.seek(0)
        return rc, out.read()


class QuickScripts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # A few at a time: most of their time is the device's pace, not this machine's CPU.
        with concurrent.futures.ThreadPoolExecutor(min(4, os.cpu_count() or 1)) as pool:
            futures = {command: pool.submit(run, command, extra) for command, extra, _ in SCRIPTS}
            cls.results = {command: f.result() for command, f in futures.items()}

    def test_every_script_runs_and_prints_its_table(self):
        for command, _, lines in SCRIPTS:
            with self.subTest(command):
                rc, output = self.results[command]
                self.assertEqual(rc, 0, f"{command} exited {rc}:\n{output[-3000:]}")
                for line in lines:
                    self.assertRegex(output, re.compile(line, re.M), f"{command}:\n{output[-3000:]}")


if __name__ == "__main__":
    unittest.main()
