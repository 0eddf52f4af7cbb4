"""Staged rollouts (--canary, --max-failures) and the record a site keeps (--report), against
velmar-sim --devices on 127.0.0.x: what each device was sent, what it holds, and what the
report file says, also after Ctrl-C."""
import csv
import io
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
from datetime import datetime

# The command line's own helpers; importing them takes the same four arguments off argv.
from cli_test import (UPGRADE, SIM, RELEASE_HEX, assert_refused, flash_of_hex, recover_command,
                      said, sha256_of, sim_summary, small_release, unwrapped, upgrade)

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
        self.summary = sim_summary(self, self.proc.communicate(timeout=10)[0])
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

    def device_rows(self, rows):
        """The rows that end a device's run: not its "upgrading" row, nor a rollout's row. Every
        device whose flash was written has its "upgrading" row before its last."""
        seen = set()
        ended = []
        for row in rows:
            if not row["address"]:
                self.assertIn(row["outcome"], ("rollout-stopped", "rollout-restarted"))
            elif row["outcome"] == "upgrading":
                self.assertEqual((row["end_utc"] or "", row["failed_at"] or ""), ("", ""))
                seen.add(row["address"])
            else:
                if row["outcome"] == "verified":
                    self.assertIn(row["address"], seen, "verified with no row before its erase")
                if row["outcome"] in ("not-started", "current"):
                    self.assertNotIn(row["address"], seen, "an untouched device marked upgrading")
                seen.discard(row["address"])
                ended.append(row)
        return ended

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
                all_rows = self.read_report(report)
                rows = {row["address"]: row for row in self.device_rows(all_rows)}
                self.assertEqual({a: row["outcome"] for a, row in rows.items()},
                                 {a: d["outcome"] for a, d in docs.items()})
                # The rollout of this firmware stays stopped: the record's last row says so.
                self.assertEqual((all_rows[-1]["outcome"], all_rows[-1]["failed_at"],
                                  all_rows[-1]["sha256"]), ("rollout-stopped", "canary", sha256_of(self.hex)))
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
                         [("127.0.0.61", "upgrading"), ("127.0.0.61", "verified"),
                          ("127.0.0.59", "upgrading"), ("127.0.0.59", "verification-failed"),
                          ("127.0.0.62", "upgrading"), ("127.0.0.62", "verified"),
                          ("127.0.0.60", "upgrading"), ("127.0.0.60", "verification-failed"),
                          ("127.0.0.63", "not-started"), ("127.0.0.64", "not-started"),
                          (None, "rollout-stopped")])
        self.assertEqual(rows[-1]["failed_at"], "max-failures")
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

    def test_more_failures_than_max_failures_are_told(self):
        # With --jobs 4 the four that start together run to their end, and one more may start
        # between the first failure and the second: 3 to 5 fail, K is 2.
        bad = self.devices(6, "127.0.0.124", "--wrong-crc")
        r = upgrade("--port", bad.port, *[a for x in bad.addresses for a in ("--address", x)],
                    "--jobs", "4", "--max-failures", "2", "--hex", self.hex, "--json", "--quiet")
        self.stop_all()
        docs, summary = self.json_lines(r.stdout)
        failed = summary["outcomes"]["verification-failed"]
        self.assertEqual(failed + summary["outcomes"].get("not-started", 0), 6)
        self.assertGreaterEqual(failed, 4)
        self.assertLessEqual(failed, 2 + 4 - 1)
        self.assertRegex(r.stderr, said(f"velmar-upgrade: {failed} Velmars failed, more than "
                                        f"--max-failures 2: {failed - 2} more were already "
                                        "running (--jobs 4) when it was reached, and ended "
                                        "their runs\n"))
        # At K exactly, nothing more is said.
        bad = self.devices(3, "127.0.0.124", "--wrong-crc")
        r = upgrade("--port", bad.port, *[a for x in bad.addresses for a in ("--address", x)],
                    "--jobs", "1", "--max-failures", "2", "--hex", self.hex, "--quiet")
        self.stop_all()
        self.assertNotIn("more than --max-failures", r.stderr)
        self.assertIn("rollout stopped: 2 Velmars failed (--max-failures 2)", r.stderr)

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
                rows = self.device_rows(self.read_report(report))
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
                    # The header and two devices' rows, each before its erase and as it ended.
                    if f.read().count("\n") >= 5:
                        break
            time.sleep(0.005)
        proc.kill()
        proc.wait()
        self.stop_all()
        rows = self.device_rows(self.read_report(report))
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
        rows = self.device_rows(self.read_report(report))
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
        self.assertEqual([row["outcome"] for row in rows], ["upgrading", "verified"])
        self.assertEqual(self.device_rows(rows), rows[1:])
        row = rows[1]
        self.assertEqual((row["address"], row["port"], row["outcome"], row["failed_at"], row["firmware"],
                          row["sha256"], row["jumps_back"]),
                         ("127.0.0.85", int(sim.port), "verified", None, "2.0.1", sha256_of(RELEASE_HEX), 0))
        self.assertEqual(row["resends"], json.loads(r.stdout)["resends"])
        self.assertAlmostEqual(row["seconds"], json.loads(r.stdout)["seconds"]["total"], delta=0.002)

    def counters(self, sim, address):
        """What `address` of `sim` was sent, by command, from its summary (after stop())."""
        line = next(l for l in sim.summary.splitlines() if l.startswith(f"  {address}: "))
        return {k: int(v) for k, v in re.findall(r"(version|erase|program|read-crc) (\d+)", line)}

    def in_full_disk(self, free, args):
        """Runs velmar-upgrade with --report on a tmpfs of one page whose record has `free`
        bytes left in it, filled with rows of other units; returns (the run, the record as it
        was before, the record as it was left)."""
        header = ",".join(COLUMNS) + "\n"
        size = 4096 - free
        rows = []
        while len(header) + sum(map(len, rows)) + 200 < size:
            rows.append(f"127.0.1.{len(rows)},6234,verified,,1.4,2.0.1,{'a' * 64},,,,,,\n")
        last = size - len(header) - sum(map(len, rows))
        template = "127.0.1.250,6234,verified,,1.4,{},{},,,,,,\n"
        rows.append(template.format("f" * (last - len(template.format("", "a" * 64))), "a" * 64))
        prefill = header + "".join(rows)
        self.assertEqual(len(prefill), size)
        mount = os.path.join(self.tmp, "disk")
        os.makedirs(mount, exist_ok=True)
        before, after = os.path.join(self.tmp, "before.csv"), os.path.join(self.tmp, "after.csv")
        with open(before, "w") as f:
            f.write(prefill)
        script = ('mount -t tmpfs -o size=4k tmpfs "$1" || exit 77; cp "$2" "$1/r.csv"; '
                  'shift 2; "$@"; rc=$?; '
                  f'cp "{mount}/r.csv" "{after}"; exit $rc')
        r = subprocess.run(["unshare", "-m", "sh", "-c", script, "sh", mount, before,
                            UPGRADE, *args, "--report", os.path.join(mount, "r.csv")],
                           capture_output=True, text=True, timeout=120)
        if r.returncode == 77 or "unshare failed" in r.stderr:
            self.skipTest("no mount namespace may be made here: " + r.stderr)
        with open(after, newline="") as f:
            return r, prefill, f.read()

    def test_a_record_that_cannot_be_written_is_no_clean_success(self):
        cases = [("a fleet, room for a row and a half", 260, 3, ["--json"]),
                 ("one device, room for no row", 40, 1, ["--json"])]
        for name, free, count, extra in cases:
            with self.subTest(name):
                sim = self.devices(count, "127.0.0.100")
                r, filler, record = self.in_full_disk(
                    free, ["--port", sim.port, *[a for x in sim.addresses for a in ("--address", x)],
                                   "--hex", self.hex, "--quiet", *extra])
                self.stop_all()
                self.sims.clear()
                for address in sim.addresses:
                    self.assertEqual(sim.holds(address, self.hex), "")
                self.assertEqual(r.returncode, 74, r.stderr)
                last = json.loads(r.stdout.splitlines()[-1])
                error = (last["summary"] if count > 1 else last)["record_error"]
                self.assertIn("No space left on device", error)
                if count > 1:
                    self.assertEqual(last["summary"]["exit_code"], 74)
                self.assertIn("velmar-upgrade: --report: cannot write ", r.stderr)
                self.assertIn("the record lacks", r.stderr)
                # What landed is whole rows, the earlier ones untouched: none cut, none glued.
                self.assertTrue(record.startswith(filler), record[:300])
                self.assertTrue(record.endswith("\n"))
                rows = list(csv.DictReader(io.StringIO(record)))
                for row in rows:
                    self.assertNotIn(None, row)
                    self.assertNotIn(None, row.values())
                self.assertLess(len(rows), filler.count("\n") - 1 + 2 * count, "every row was written")
        self.assertIn("  74   what 0 says, but a row of the --report FILE", upgrade("--help").stdout)

    def test_one_run_at_a_time_holds_the_record(self):
        sim = self.devices(2, "127.0.0.105", "--latency-ms", "3")
        first, second = sim.addresses
        report = os.path.join(self.tmp, "site.csv")
        holder = subprocess.Popen([UPGRADE, "--address", first, "--port", sim.port, "--hex", self.hex,
                                   "--quiet", "--report", report],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        # Once the first run's row before its erase is there, it holds the record.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and ",upgrading," not in (
                open(report).read() if os.path.exists(report) else ""):
            time.sleep(0.01)
        refused = upgrade("--address", second, "--port", sim.port, "--hex", self.hex, "--quiet",
                          "--report", report)
        waited = upgrade("--address", second, "--port", sim.port, "--hex", self.hex, "--quiet",
                         "--report", report, "--report-wait")
        holder.communicate(timeout=60)
        self.stop_all()
        self.assertEqual(holder.returncode, 0)
        self.assertEqual(refused.returncode, 64, refused.stderr)
        self.assertIn(f"--report: {report} is in use by another velmar-upgrade run (--report-wait "
                      "waits for it to end)", unwrapped(refused.stderr))
        self.assertEqual(waited.returncode, 0, waited.stderr)
        self.assertIn("waiting for the other run that holds", waited.stderr)
        rows = self.read_report(report)
        self.assertEqual([(row["address"], row["outcome"]) for row in rows],
                         [(first, "upgrading"), (first, "verified"), (second, "upgrading"),
                          (second, "verified")])
        # The waiting run sent nothing before the first had ended.
        self.assertGreaterEqual(rows[2]["start_utc"], rows[1]["end_utc"])
        self.assertEqual(self.counters(sim, second)["erase"], 1, sim.summary)
        # Runs started together on a new record: one header, whatever order they take it in.
        for trial in range(6):
            fresh = os.path.join(self.tmp, f"new-{trial}.csv")
            runs = [subprocess.Popen([UPGRADE, "--address", "127.0.0.1", "--port", "9", "--verify",
                                      "--quiet", "--report", fresh, "--report-wait"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    for _ in range(3)]
            for run in runs:
                run.wait(timeout=60)
            with open(fresh) as f:
                self.assertEqual(f.read().count("address,port,"), 1)

    def test_a_device_killed_mid_upgrade_is_never_recorded_current(self):
        sim = self.devices(1, "127.0.0.108", "--latency-ms", "2")
        report = os.path.join(self.tmp, "site.jsonl")
        first = upgrade("--address", sim.first, "--port", sim.port, "--hex", self.hex, "--quiet",
                        "--report", report)
        self.assertEqual(first.returncode, 0, first.stderr)
        # Forced again (no --skip-current), and killed outright while programming.
        proc = subprocess.Popen([UPGRADE, "--address", sim.first, "--port", sim.port, "--json",
                                 "--report", report],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        for line in proc.stderr:
            if "Re-Programing Unit" in line:
                break
        proc.kill()
        proc.wait()
        self.stop_all()
        rows = self.read_report(report)
        self.assertEqual([row["outcome"] for row in rows], ["upgrading", "verified", "upgrading"])
        self.assertEqual(rows[-1]["sha256"], sha256_of(RELEASE_HEX))
        self.assertIsNone(rows[-1]["end_utc"])

    def test_a_record_cut_mid_line_gets_its_line_end_before_the_next_row(self):
        sim = self.devices(1, "127.0.0.110")
        for name in ("site.csv", "site.jsonl"):
            with self.subTest(name):
                report = os.path.join(self.tmp, name)
                cut = (",".join(COLUMNS) + "\n127.0.0.9,6234,verif" if name.endswith(".csv")
                       else '{"address":"127.0.0.9","port":6234,"outcome":"verified"}')
                with open(report, "w") as f:
                    f.write(cut)
                r = upgrade("--address", sim.first, "--port", sim.port, "--hex", self.hex, "--quiet",
                            "--skip-current", "--report", report)
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(report) as f:
                    text = f.read()
                self.assertTrue(text.startswith(cut + "\n"), text[:200])
                new = text[len(cut) + 1:].splitlines()
                self.assertGreaterEqual(len(new), 1)
                for line in new:
                    row = json.loads(line) if name.endswith(".jsonl") else next(csv.reader([line]))
                    self.assertEqual(len(row), len(COLUMNS), line)

    def test_skip_current_never_upgrades_a_device_that_did_not_answer_its_check(self):
        silent = self.devices(2, "127.0.0.112", "--silent")
        no_crc = self.devices(2, "127.0.0.114", "--crc-range-only", "0:4", port=silent.port)
        alone = subprocess.Popen([UPGRADE, "--address", silent.addresses[1], "--port", silent.port,
                                  "--verify", "--quiet"], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        r = upgrade("--address", silent.first, "--address", no_crc.first, "--port", silent.port,
                    "--skip-current", "--json", "--quiet")
        alone.wait(timeout=60)
        self.stop_all()
        docs, _ = self.json_lines(r.stdout)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual((docs[silent.first]["outcome"], docs[silent.first]["failed_at"]),
                         ("no-response", "version request"))
        self.assertEqual((docs[no_crc.first]["outcome"], docs[no_crc.first]["failed_at"]),
                         ("no-response", "CRC request"))
        # Asked as often as one check alone asks, and never erased.
        self.assertEqual(self.counters(silent, silent.first),
                         self.counters(silent, silent.addresses[1]))
        self.assertEqual(self.counters(silent, silent.first)["erase"], 0)
        self.assertEqual(self.counters(no_crc, no_crc.first)["erase"], 0, no_crc.summary)
        self.assertEqual(self.counters(no_crc, no_crc.first)["program"], 0)

    def test_units_not_in_bootloader_mode_can_be_noted_without_stopping_a_rollout(self):
        for ok in (True, False):
            with self.subTest(unanswered_ok=ok):
                silent = self.devices(1, "127.0.0.116", "--silent")
                good = self.devices(3, "127.0.0.117", port=silent.port)
                r = upgrade("--port", good.port, "--address", silent.first,
                            *[a for x in good.addresses for a in ("--address", x)], "--canary", "1",
                            "--max-failures", "1", "--hex", self.hex, "--json", "--quiet",
                            *(["--unanswered-ok"] if ok else []))
                self.stop_all()
                self.sims.clear()
                docs, summary = self.json_lines(r.stdout)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(docs[silent.first]["outcome"], "no-response")
                want = "verified" if ok else "not-started"
                self.assertEqual([docs[a]["outcome"] for a in good.addresses], [want] * 3)
                self.assertEqual(summary["stopped"], None if ok else "canary")

    def test_a_stopped_rollout_stays_stopped_until_restarted(self):
        bad = self.devices(1, "127.0.0.120", "--wrong-crc")
        good = self.devices(3, "127.0.0.121", port=bad.port)
        report = os.path.join(self.tmp, "site.csv")
        fleet = ["--port", good.port, "--address", bad.first,
                 *[a for x in good.addresses for a in ("--address", x)], "--canary", "1",
                 "--hex", self.hex, "--quiet", "--report", report]
        first = upgrade(*fleet)
        self.assertEqual(first.returncode, 2, first.stderr)
        # A rerun (the canary now formed of the units left) is refused; so is a single unit.
        assert_refused(self, [*fleet[:2], *fleet[4:]], "was stopped at ")
        refused = upgrade("--address", good.first, "--port", good.port, "--hex", self.hex,
                          "--report", report)
        self.assertEqual(refused.returncode, 64)
        self.assertIn("until --restart-rollout says to go on", refused.stderr)
        # A dry run checks what the run would: refused alike, and with --restart-rollout let
        # through without writing the restart (the record's rows are counted below).
        single = ["--address", good.first, "--port", good.port, "--hex", self.hex, "--quiet",
                  "--report", report]
        dry = upgrade(*single, "--dry-run")
        self.assertEqual(dry.returncode, 64)
        self.assertEqual(dry.stderr, refused.stderr)
        dry = upgrade(*single, "--dry-run", "--restart-rollout")
        self.assertEqual(dry.returncode, 0, dry.stderr)
        # Checking is no upgrade; another firmware is another rollout.
        verify = upgrade("--address", good.first, "--port", good.port, "--hex", self.hex,
                         "--verify", "--quiet", "--report", report)
        self.assertEqual(verify.returncode, 2, verify.stderr)
        other = upgrade("--address", good.first, "--port", good.port, "--quiet", "--report", report)
        self.assertEqual(other.returncode, 0, other.stderr)
        restarted = upgrade(*fleet[:2], *fleet[4:], "--restart-rollout")
        self.stop_all()
        self.assertEqual(restarted.returncode, 0, restarted.stderr)
        rows = self.read_report(report)
        outcomes = [(row["address"], row["outcome"], row["failed_at"]) for row in rows]
        stop = outcomes.index(("", "rollout-stopped", "canary"))
        restart = outcomes.index(("", "rollout-restarted", ""))
        self.assertEqual(sum(o[1].startswith("rollout-") for o in outcomes), 2)
        # Started again once, by the run that said so, before any of its rows.
        self.assertLess(stop, restart)
        self.assertEqual(outcomes[restart + 1][1], "upgrading")
        self.assertEqual(rows[restart]["sha256"], sha256_of(self.hex))
        # The refused runs sent nothing: each unit was erased by the restarted run alone (the
        # first by the other firmware's run too).
        self.assertEqual([self.counters(good, a)["erase"] for a in good.addresses], [2, 1, 1],
                         good.summary)
        self.assertEqual([row["outcome"] for row in self.device_rows(rows[restart:])],
                         ["verified"] * 3)
        for address in good.addresses[1:]:
            self.assertEqual(good.holds(address, self.hex), "")

    def test_the_command_printed_after_a_stopped_rollout_recovers_the_unit_as_typed(self):
        # The canary left erased: verified wrongly (the end's advice), or silent mid-stream (its
        # log line's too). The two run at once: a silent unit takes seconds to give up on.
        cases = [("127.0.0.140", ("--wrong-crc",)), ("127.0.0.143", ("--stop-after", "4"))]
        runs = []
        for first, fault in cases:
            bad = self.devices(1, first, *fault)
            prefix, last = first.rsplit(".", 1)
            good = self.devices(2, f"{prefix}.{int(last) + 1}", port=bad.port)
            report = os.path.join(self.tmp, f"stopped-{first}.csv")
            argv = [UPGRADE, "--port", bad.port, "--address", bad.first,
                    *[a for x in good.addresses for a in ("--address", x)], "--canary", "1",
                    "--hex", self.hex, "--quiet", "--report", report]
            runs.append((bad, good, report, subprocess.Popen(
                argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)))
        for (first, fault), (bad, good, report, proc) in zip(cases, runs):
            with self.subTest(fault=fault):
                out, err = proc.communicate(timeout=120)
                self.assertIn(proc.returncode, (1, 2), err)
                where = f"{bad.first}:{bad.port}"
                typed = recover_command(err)
                self.assertIsNotNone(typed, err)
                self.assertEqual(shlex.split(typed),
                                 [UPGRADE, "--address", where, "--hex", self.hex, "--quiet",
                                  "--report", report, "--resume", "--restart-rollout"])
                self.assertRegex(err, said("(--restart-rollout: the record holds this "
                                           "firmware's rollout stopped; this run starts it "
                                           "again, for later runs too.)\n"))
                if "--stop-after" in fault:
                    self.assertEqual(recover_command(out, f"{where}: "), typed)
                # The cause mended (a sound unit in its place), the command as printed.
                bad.stop()
                mended = self.devices(1, bad.first, port=bad.port)
                r = subprocess.run(["sh", "-c", typed], capture_output=True, text=True,
                                   timeout=120)
                mended.stop()
                good.stop()
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertEqual(mended.holds(bad.first, self.hex), "")
                for address in good.addresses:
                    self.assertEqual(good.seen[address], (0, False), good.summary)
                rows = self.read_report(report)
                self.assertEqual([(row["address"], row["outcome"]) for row in rows[-4:]],
                                 [("", "rollout-stopped"), ("", "rollout-restarted"),
                                  (bad.first, "upgrading"), (bad.first, "verified")])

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
