"""Staged rollouts (--canary, --max-failures) and the record a site keeps (--report), against
velmar-sim --devices on 127.0.0.x: what each device was sent, what it holds, and what the
report file says, also after Ctrl-C."""
import csv
import io
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
from datetime import datetime

# The command line's own helpers; importing them takes the same four arguments off argv.
from cli_test import (UPGRADE, SIM, RELEASE_HEX, assert_refused, flash_of_hex, said, sha256_of,
                      small_release, upgrade)

COLUMNS = ["address", "port", "outcome", "failed_at", "bootloader_version", "firmware", "sha256",
           "start_utc", "end_utc", "seconds", "resends", "jumps_back", "signed_by"]


class Devices:
    """`count` simulated devices from address `first` on, in one velmar-sim, each dumping its
    flash when it ends; after `stop()`, `seen[address]` is (datagrams received, started)."""

    def __init__(self, tmp, count, first, *options, port="0"):
        self.dump = os.path.join(tmp, f"flash-{first}.hex")
        self.proc = subprocess.Popen([SIM, "--devices", str(count), "--bind", first, "--port", port,
                                      "--quiet", "--dump", self.dump, *options],
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        match = re.search(r"(?:devices listening on port |:)(\d+)", line)
        assert match, line
        self.port = match.group(1)
        self.count, self.first = count, first
        prefix, last = first.rsplit(".", 1)
        self.addresses = [f"{prefix}.{int(last) + i}" for i in range(count)]
        self.summary = None

    def stop(self):
        if self.summary is not None:
            return
        self.proc.send_signal(signal.SIGINT)
        self.summary = self.proc.communicate(timeout=10)[0]
        self.seen = {}
        if self.count == 1:
            datagrams = int(re.search(r"(\d+) datagrams", self.summary).group(1))
            self.seen[self.first] = (datagrams, "application started: yes" in self.summary)
        for address, datagrams, started in re.findall(
                r"  ([\d.]+): \d+ good frames from (\d+) datagrams .*application started: (yes|no)",
                self.summary):
            self.seen[address] = (int(datagrams), started == "yes")

    def holds(self, address, hex_path):
        """Empty when `address` holds the whole release of hex_path and started it once."""
        path = self.dump if self.count == 1 else self.dump[:-4] + f"-{address}.hex"
        held = flash_of_hex(path) if os.path.exists(path) else {}
        want = flash_of_hex(hex_path)
        wrong = [a for a in want.keys() | held.keys() if want.get(a, 0xFF) != held.get(a, 0xFF)]
        text = f"{len(wrong)} bytes differ" if wrong else ""
        return text if self.seen[address][1] else text + "; never started"


class Rollout(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.sims = []
        # A comma and a quote in the file's name: the CSV must quote it.
        self.hex = os.path.join(self.tmp, 'release,"b".hex')
        with open(self.hex, "w") as f:
            f.writelines(small_release(60))

    def tearDown(self):
        for sim in self.sims:
            sim.stop()
        shutil.rmtree(self.tmp)

    def devices(self, count, first, *options, port="0"):
        sim = Devices(self.tmp, count, first, *options, port=port)
        self.sims.append(sim)
        return sim

    def stop_all(self):
        for sim in self.sims:
            sim.stop()

    def json_lines(self, text):
        docs = [json.loads(line) for line in text.splitlines()]
        return {d["address"]: d for d in docs[:-1]}, docs[-1]["summary"]

    def read_report(self, path):
        """The rows of a report file, as dicts with its columns in order; the file must end
        with a whole line."""
        with open(path, newline="") as f:
            text = f.read()
        self.assertTrue(text.endswith("\n"), repr(text[-200:]))
        if path.endswith(".jsonl"):
            rows = [json.loads(line) for line in text.splitlines()]
            for row in rows:
                self.assertEqual(list(row), COLUMNS)
            return rows
        reader = csv.DictReader(io.StringIO(text))
        self.assertEqual(reader.fieldnames, COLUMNS)
        rows = list(reader)
        for row in rows:
            self.assertNotIn(None, row, "a row with more cells than the header")
            self.assertNotIn(None, row.values(), "a row with fewer cells than the header")
        return rows

    def assert_times(self, row):
        start = datetime.strptime(row["start_utc"], "%Y-%m-%dT%H:%M:%S.%fZ")
        end = datetime.strptime(row["end_utc"], "%Y-%m-%dT%H:%M:%S.%fZ")
        self.assertLessEqual(start, end)
        self.assertLess(abs((datetime.utcnow() - end).total_seconds()), 600)
        self.assertGreater(float(row["seconds"]), 0)

    def test_a_canary_that_fails_stops_the_rest_with_nothing_sent_to_them(self):
        cases = [("--wrong-crc", "verification-failed", "CRC request", 2),
                 ("--silent", "no-response", "version request", 1)]
        for n, (fault, outcome, step, code) in enumerate(cases):
            with self.subTest(fault=fault):
                good = self.devices(5, "127.0.0.51")
                bad = self.devices(1, "127.0.0.50", fault, port=good.port)
                order = ["127.0.0.51", "127.0.0.50"] + good.addresses[1:]
                report = os.path.join(self.tmp, f"site-{n}.csv")
                r = upgrade("--port", good.port, *[a for x in order for a in ("--address", x)],
                            "--canary", "2", "--hex", self.hex, "--json", "--quiet",
                            "--report", report)
                self.stop_all()
                self.assertEqual(r.returncode, code, r.stderr)
                docs, summary = self.json_lines(r.stdout)
                self.assertEqual(docs["127.0.0.51"]["outcome"], "verified")
                self.assertEqual((docs["127.0.0.50"]["outcome"], docs["127.0.0.50"]["failed_at"]),
                                 (outcome, step))
                self.assertEqual(good.holds("127.0.0.51", self.hex), "")
                for address in good.addresses[1:]:
                    self.assertEqual(good.seen[address], (0, False), good.summary)
                    self.assertEqual((docs[address]["outcome"], docs[address]["exit_code"],
                                      docs[address]["failed_at"]), ("not-started", None, None))
                self.assertEqual(summary["outcomes"], {"verified": 1, outcome: 1, "not-started": 4})
                self.assertEqual((summary["canary"], summary["max_failures"], summary["stopped"],
                                  summary["exit_code"]), (2, None, "canary", code))
                self.assertIn(f"velmar-upgrade: 127.0.0.54:{good.port}: not started: nothing was "
                              "sent to the Velmar\n", r.stderr)
                self.assertRegex(r.stderr, said("velmar-upgrade: rollout stopped: the canary failed "
                                                "(1 of its 2); 4 Velmars not started, nothing "
                                                "sent to them\n"))
                rows = {row["address"]: row for row in self.read_report(report)}
                self.assertEqual({a: row["outcome"] for a, row in rows.items()},
                                 {a: d["outcome"] for a, d in docs.items()})
                self.assertEqual([rows["127.0.0.52"][c] for c in COLUMNS[7:12]], [""] * 5)

    def test_max_failures_starts_no_further_device(self):
        bad = self.devices(2, "127.0.0.59", "--wrong-crc")
        good = self.devices(4, "127.0.0.61", port=bad.port)
        order = ["127.0.0.61", "127.0.0.59", "127.0.0.62", "127.0.0.60", "127.0.0.63", "127.0.0.64"]
        report = os.path.join(self.tmp, "site.jsonl")
        r = upgrade("--port", bad.port, *[a for x in order for a in ("--address", x)], "--jobs", "1",
                    "--max-failures", "2", "--hex", self.hex, "--report", report)
        self.stop_all()
        self.assertEqual(r.returncode, 2, r.stderr)
        rows = self.read_report(report)
        self.assertEqual([(row["address"], row["outcome"]) for row in rows],
                         [("127.0.0.61", "verified"), ("127.0.0.59", "verification-failed"),
                          ("127.0.0.62", "verified"), ("127.0.0.60", "verification-failed"),
                          ("127.0.0.63", "not-started"), ("127.0.0.64", "not-started")])
        for address in ("127.0.0.61", "127.0.0.62"):
            self.assertEqual(good.holds(address, self.hex), "")
        for address in ("127.0.0.63", "127.0.0.64"):
            self.assertEqual(good.seen[address], (0, False), good.summary)
        self.assertRegex(r.stderr, said("velmar-upgrade: rollout stopped: 2 Velmars failed "
                                        "(--max-failures 2); 2 Velmars not started, nothing sent "
                                        "to them\n"))
        table = r.stdout[r.stdout.index("\naddress ") + 1:].splitlines()
        self.assertIn(["127.0.0.63:" + bad.port, "not-started", "-", "-"],
                      [line.split() for line in table])

    def test_the_report_is_whole_after_ctrl_c_mid_fleet(self):
        for name in ("site.csv", "site.jsonl"):
            with self.subTest(report=name):
                sim = self.devices(6, "127.0.0.70", "--latency-ms", "2")
                report = os.path.join(self.tmp, name)
                proc = subprocess.Popen(
                    [UPGRADE, "--port", sim.port, *[a for x in sim.addresses for a in ("--address", x)],
                     "--jobs", "2", "--json", "--report", report],
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                seen = 0
                for line in proc.stderr:
                    seen += "Re-Programing Unit" in line
                    if seen == 2:
                        break
                time.sleep(0.2)
                proc.send_signal(signal.SIGINT)
                out, _ = proc.communicate(timeout=20)
                self.stop_all()
                self.assertEqual(proc.returncode, 130)
                _, summary = self.json_lines(out)
                self.assertEqual(summary["stopped"], "interrupted")
                rows = self.read_report(report)
                self.assertEqual(sorted(row["address"] for row in rows), sim.addresses)
                outcomes = {row["address"]: row["outcome"] for row in rows}
                started = [a for a in sim.addresses if sim.seen[a][0] > 0]
                self.assertEqual(len(started), 2, sim.summary)
                for address in sim.addresses:
                    self.assertEqual(outcomes[address],
                                     "interrupted" if address in started else "not-started")
                for row in rows:
                    if row["outcome"] == "interrupted":
                        self.assertEqual(row["failed_at"], "programming")
                        self.assert_times(row)

    def test_each_row_is_on_disk_when_its_device_ends(self):
        # Killed outright, the program writes nothing more: what the file holds then was
        # written as each device ended, whole.
        sim = self.devices(6, "127.0.0.75", "--latency-ms", "20")
        report = os.path.join(self.tmp, "site.csv")
        proc = subprocess.Popen([UPGRADE, "--port", sim.port, *[a for x in sim.addresses for a in ("--address", x)],
                                 "--jobs", "1", "--hex", self.hex, "--quiet", "--report", report],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and proc.poll() is None:
            if os.path.exists(report):
                with open(report) as f:
                    if f.read().count("\n") >= 3:  # the header and two rows
                        break
            time.sleep(0.005)
        proc.kill()
        proc.wait()
        self.stop_all()
        rows = self.read_report(report)
        self.assertGreaterEqual(len(rows), 2)
        self.assertLess(len(rows), 6, "the run ended before it was killed: nothing shown")
        for row in rows:
            self.assertEqual(row["outcome"], "verified")
            self.assertEqual(sim.holds(row["address"], self.hex), "")

    def test_rows_are_appended_under_one_header_by_single_and_fleet_runs(self):
        sim = self.devices(2, "127.0.0.80")
        report = os.path.join(self.tmp, "site.csv")
        first = upgrade("--address", "127.0.0.80", "--port", sim.port, "--hex", self.hex, "--quiet",
                        "--report", report)
        self.assertEqual(first.returncode, 0, first.stderr)
        again = upgrade("--address", "127.0.0.80", "--address", "127.0.0.81", "--port", sim.port,
                        "--hex", self.hex, "--skip-current", "--quiet", "--report", report)
        self.assertEqual(again.returncode, 0, again.stderr)
        self.stop_all()
        with open(report) as f:
            self.assertEqual(f.read().count("address,port,"), 1)
        rows = self.read_report(report)
        self.assertEqual(sorted((row["address"], row["outcome"]) for row in rows),
                         [("127.0.0.80", "current"), ("127.0.0.80", "verified"),
                          ("127.0.0.81", "verified")])
        for row in rows:
            self.assertEqual((row["port"], row["failed_at"], row["bootloader_version"], row["firmware"],
                              row["sha256"], row["resends"], row["jumps_back"]),
                             (sim.port, "", "1.4", self.hex, sha256_of(self.hex), "0", "0"))
            self.assert_times(row)
        for address in sim.addresses:
            self.assertEqual(sim.holds(address, self.hex), "")

    def test_a_single_run_of_the_embedded_release_writes_one_json_line(self):
        sim = self.devices(1, "127.0.0.85")
        report = os.path.join(self.tmp, "site.jsonl")
        r = upgrade("--address", "127.0.0.85", "--port", sim.port, "--quiet", "--json", "--report", report)
        self.stop_all()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sim.holds("127.0.0.85", RELEASE_HEX), "")
        rows = self.read_report(report)
        self.assertEqual(len(rows), 1)
        row = rows[0]
        self.assertEqual((row["address"], row["port"], row["outcome"], row["failed_at"], row["firmware"],
                          row["sha256"], row["jumps_back"]),
                         ("127.0.0.85", int(sim.port), "verified", None, "2.0.1", sha256_of(RELEASE_HEX), 0))
        self.assertEqual(row["resends"], json.loads(r.stdout)["resends"])
        self.assertAlmostEqual(row["seconds"], json.loads(r.stdout)["seconds"]["total"], delta=0.002)

    def test_refusals_exit_64_send_nothing_and_leave_the_report_alone(self):
        sim = self.devices(2, "127.0.0.90")
        foreign = os.path.join(self.tmp, "other.csv")
        with open(foreign, "w") as f:
            f.write("name,value\nx,1\n")
        fresh = os.path.join(self.tmp, "fresh.csv")
        two = ["--port", sim.port, "--address", "127.0.0.90", "--address", "127.0.0.91"]
        cases = [
            ([*two, "--report", os.path.join(self.tmp, "no-such-dir", "r.csv")], "--report: cannot open "),
            ([*two, "--report", foreign], "holds no velmar-upgrade report"),
            ([*two, "--report", fresh, "--hex", os.path.join(self.tmp, "missing.hex")], "missing.hex"),
            ([*two, "--canary", "0"], "--canary: not a number from 1 to 65536: 0"),
            ([*two, "--max-failures", "two"], "--max-failures: not a number from 1 to 65536: two"),
            (["--port", sim.port, "--scan", "127.0.0.88/29", "--canary", "1"],
             "--canary: goes with devices to upgrade: --scan needs --upgrade"),
            (["--port", sim.port, "--scan", "127.0.0.88/29", "--report", fresh],
             "--report: goes with devices to upgrade"),
            (["--info", "--max-failures", "1"], "--max-failures: goes with devices to upgrade, not with --info"),
        ]
        for args, message in cases:
            assert_refused(self, args, message)
        self.stop_all()
        self.assertFalse(os.path.exists(fresh))
        with open(foreign) as f:
            self.assertEqual(f.read(), "name,value\nx,1\n")
        self.assertEqual(sim.seen, {"127.0.0.90": (0, False), "127.0.0.91": (0, False)}, sim.summary)


if __name__ == "__main__":
    unittest.main(verbosity=2)
