#!/usr/bin/env python3
"""The tarven.velmar collection through ansible-playbook on localhost, against velmar-sim.

Environment: VELMAR_UPGRADE, VELMAR_SIM (the programs), VELMAR_COLLECTIONS (the folder holding
ansible_collections/), VELMAR_RELEASE (the release HEX the devices must end up holding),
VELMAR_WORK (a scratch folder in the build tree: Ansible's home and temp files go there).
Usage: playbook_test.py [TestName ...]

Devices listen on 127.28.x.y with ports the system picks, so other tests running at the same
time on loopback never meet them.
"""

import csv
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
UPGRADE = os.environ.get("VELMAR_UPGRADE", "")
SIM = os.environ.get("VELMAR_SIM", "")
COLLECTIONS = os.environ.get("VELMAR_COLLECTIONS", "")
RELEASE = os.environ.get("VELMAR_RELEASE", "")
WORK = os.environ.get("VELMAR_WORK", "")


def read_hex(path):
    """The bytes an Intel HEX file writes: {address: byte}."""
    data = {}
    base = 0
    with open(path) as handle:
        for line in handle:
            line = line.strip()
            if not line.startswith(":"):
                continue
            raw = bytes.fromhex(line[1:])
            count, address, kind = raw[0], (raw[1] << 8) | raw[2], raw[3]
            payload = raw[4 : 4 + count]
            if kind == 0:
                for i, value in enumerate(payload):
                    data[base + address + i] = value
            elif kind == 4:
                base = ((payload[0] << 8) | payload[1]) << 16
            elif kind == 2:
                base = ((payload[0] << 8) | payload[1]) << 4
    return data


class Sim:
    """One velmar-sim process; stop() returns its summary, one line per device."""

    def __init__(self, name, first, devices=1, port=0, faults=(), dump=None):
        self.log = os.path.join(WORK, name + ".log")
        argv = [SIM, "--bind", first, "--devices", str(devices), "--port", str(port), "--quiet"]
        argv += list(faults)
        if dump:
            argv += ["--dump", dump]
        self.out = open(self.log, "w")
        self.process = subprocess.Popen(argv, stdout=self.out, stderr=subprocess.STDOUT)
        self.port = None
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and self.process.poll() is None:
            with open(self.log) as handle:
                found = re.search(r"listening on (?:port |\S+:)(\d+)", handle.read())
            if found:
                self.port = int(found.group(1))
                return
            time.sleep(0.02)
        self.stop()
        raise RuntimeError("velmar-sim did not start: " + open(self.log).read())

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.out.close()
        with open(self.log) as handle:
            # The summary wraps within 80 columns: the lines a long one goes on in (indented
            # four more than its own) are joined to it again.
            return re.sub(r"\n {4,}", " ", handle.read())


def device_counters(summary, address):
    """The frames one device of a --devices summary got, by command."""
    for line in summary.splitlines():
        if line.strip().startswith(address + ":"):
            found = re.search(r"(\d+) good frames from (\d+) datagrams \(([^)]*)\)", line)
            counts = dict(
                (name, int(n)) for name, n in re.findall(r"([a-z-]+) (\d+)", found.group(3))
            )
            counts["frames"], counts["datagrams"] = int(found.group(1)), int(found.group(2))
            counts["started"] = "application started: yes" in line
            return counts
    raise AssertionError("no summary line for %s in:\n%s" % (address, summary))


def single_counters(summary):
    """The frames the one device of a single-device simulator got, by command."""
    found = re.search(r"frames by command: ([^\n]*)", summary)
    return dict((name, int(n)) for name, n in re.findall(r"([a-z-]+) (\d+)", found.group(1)))


def start_playbook(name, extra, check=False):
    # The tree callback writes the host's last task result, the module's, to tree/localhost.
    tree = os.path.join(WORK, name + ".tree")
    shutil.rmtree(tree, ignore_errors=True)
    result_file = os.path.join(tree, "localhost")
    variables = dict(extra, executable=UPGRADE)
    argv = ["ansible-playbook", "-i", "localhost,", os.path.join(HERE, "upgrade.yml"),
            "-e", json.dumps(variables)]
    if check:
        argv.append("--check")
    env = dict(os.environ)
    env.update(
        ANSIBLE_COLLECTIONS_PATH=COLLECTIONS,
        HOME=os.path.join(WORK, "home"),
        ANSIBLE_LOCAL_TEMP=os.path.join(WORK, "tmp"),
        ANSIBLE_REMOTE_TEMP=os.path.join(WORK, "tmp"),
        ANSIBLE_PYTHON_INTERPRETER=sys.executable,
        ANSIBLE_NOCOLOR="1",
        ANSIBLE_CALLBACKS_ENABLED="ansible.builtin.tree",
        ANSIBLE_CALLBACK_TREE_DIR=tree,
        ANSIBLE_RETRY_FILES_ENABLED="0",
        ANSIBLE_LOCALHOST_WARNING="0",
        ANSIBLE_INVENTORY_UNPARSED_WARNING="0",
    )
    log = open(os.path.join(WORK, name + ".out"), "w")
    process = subprocess.Popen(argv, env=env, stdout=log, stderr=subprocess.STDOUT)
    return name, process, log, result_file


def finish_playbook(started, timeout=120):
    """The module's result, its "failed" taken from ansible-playbook's exit (2: a task failed)."""
    name, process, log, result_file = started
    rc = process.wait(timeout=timeout)
    log.close()
    with open(os.path.join(WORK, name + ".out")) as handle:
        output = handle.read()
    if rc not in (0, 2) or not os.path.exists(result_file):
        raise AssertionError("ansible-playbook %s ended with %d:\n%s" % (name, rc, output))
    with open(result_file) as handle:
        result = json.load(handle)
    result["failed"] = rc == 2
    return result


def playbook(name, extra, check=False):
    return finish_playbook(start_playbook(name, extra, check))


class PlaybookTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        missing = [n for n, v in (("VELMAR_UPGRADE", UPGRADE), ("VELMAR_SIM", SIM),
                                  ("VELMAR_COLLECTIONS", COLLECTIONS),
                                  ("VELMAR_RELEASE", RELEASE), ("VELMAR_WORK", WORK)) if not v]
        if missing:
            raise RuntimeError("set " + ", ".join(missing))
        os.makedirs(os.path.join(WORK, "home"), exist_ok=True)
        os.makedirs(os.path.join(WORK, "tmp"), exist_ok=True)
        cls.release = read_hex(RELEASE)

    def setUp(self):
        self.sims = []

    def tearDown(self):
        for sim in self.sims:
            sim.stop()

    def sim(self, *args, **kwargs):
        sim = Sim(*args, **kwargs)
        self.sims.append(sim)
        return sim

    def assertHoldsRelease(self, dump):
        flash = read_hex(dump)
        wrong = [a for a, v in self.release.items() if flash.get(a) != v]
        self.assertEqual(wrong[:5], [], "%s: %d bytes of the release differ" % (dump, len(wrong)))


ADDRESSES = ["127.28.0.%d" % i for i in range(10, 18)]


class RerunFromRecord(PlaybookTest):
    """Check mode, an upgrade, and a second run that the site's record keeps off the devices."""

    def test_check_mode_upgrade_and_a_rerun_that_contacts_nobody(self):
        report = os.path.join(WORK, "rerun-record.csv")
        for stale in [report] + [os.path.join(WORK, "flash-%s.hex" % a) for a in ADDRESSES]:
            if os.path.exists(stale):
                os.remove(stale)
        fleet = self.sim("rerun-sim", ADDRESSES[0], devices=8,
                         dump=os.path.join(WORK, "flash.hex"))
        devices = ["%s:%d" % (a, fleet.port) for a in ADDRESSES]

        # Check mode is a dry run: each device's CRC asked, all eight would change, nothing
        # written anywhere, the record not made.
        plan = playbook("rerun-check", dict(devices=devices, report=report), check=True)
        self.assertFalse(plan.get("failed"), plan.get("msg"))
        self.assertTrue(plan["changed"])
        self.assertEqual(sorted(plan["would_upgrade"]), devices)
        self.assertEqual(plan["upgraded"], [])
        self.assertIn("--dry-run", plan["cmd"])
        self.assertFalse(os.path.exists(report), "check mode wrote the record")

        first = playbook("rerun-first", dict(devices=devices, report=report))
        self.assertFalse(first.get("failed"), first.get("msg"))
        self.assertTrue(first["changed"])
        self.assertEqual(sorted(first["upgraded"]), devices)
        self.assertEqual([d["outcome"] for d in first["devices"]], ["verified"] * 8)

        summary = fleet.stop()
        for address in ADDRESSES:
            counters = device_counters(summary, address)
            # One erase and one start: the check-mode run erased nothing.
            self.assertEqual((counters["erase"], counters["run-app"]), (1, 1), address)
            self.assertTrue(counters["started"], address)
            self.assertHoldsRelease(os.path.join(WORK, "flash-%s.hex" % address))

        with open(report, newline="") as handle:
            rows = list(csv.DictReader(handle))
        # Each unit's row before its erase, then its row as it ended.
        self.assertEqual(sorted(r["address"] for r in rows if r["outcome"] == "upgrading"),
                         ADDRESSES)
        rows = [r for r in rows if r["outcome"] != "upgrading"]
        sha256 = first["firmware"]["sha256"]
        self.assertEqual(sorted((r["address"], r["port"]) for r in rows),
                         [(a, str(fleet.port)) for a in ADDRESSES])
        self.assertEqual({(r["outcome"], r["sha256"]) for r in rows}, {("verified", sha256)})

        # Fresh devices on the same addresses: a contact would show in their counters (and a
        # fresh flash would be upgraded again). The record alone decides.
        again = self.sim("rerun-sim-again", ADDRESSES[0], devices=8, port=fleet.port)
        second = playbook("rerun-second", dict(devices=devices, report=report))
        self.assertFalse(second.get("failed"), second.get("msg"))
        self.assertFalse(second["changed"])
        self.assertEqual(sorted(second["unchanged"]), devices)
        self.assertEqual({(d["outcome"], d["contacted"]) for d in second["devices"]},
                         {("recorded", False)})
        self.assertNotIn("cmd", second)
        with open(report, newline="") as handle:
            self.assertEqual(len(list(csv.DictReader(handle))), 16, "the second run added rows")

        # force contacts them regardless; in check mode it only asks (blank flash: differs).
        forced = playbook("rerun-forced-check",
                          dict(devices=devices[:2], report=report, force=True), check=True)
        self.assertFalse(forced.get("failed"), forced.get("msg"))
        self.assertEqual(sorted(forced["would_upgrade"]), devices[:2])

        summary = again.stop()
        for address in ADDRESSES:
            counters = device_counters(summary, address)
            asked = 2 if address in ADDRESSES[:2] else 0  # a version and a CRC request
            self.assertEqual(counters["datagrams"], asked, address)
            self.assertEqual(counters["erase"], 0, address)


class SignedRelease(PlaybookTest):
    """A release file signed with a key made here: upgraded when its signature verifies,
    refused with nothing sent when it does not."""

    def test_a_signed_release_upgrades_and_a_wrong_signature_sends_nothing(self):
        key = os.path.join(WORK, "release.key")
        public = os.path.join(WORK, "release.pem")
        release = os.path.join(WORK, "release.hex")
        good = release + ".sig"
        wrong = os.path.join(WORK, "other-file.sig")
        shutil.copyfile(RELEASE, release)
        for argv in (["ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", key],
                     ["ec", "-in", key, "-pubout", "-out", public],
                     ["dgst", "-sha256", "-sign", key, "-out", good, release],
                     ["dgst", "-sha256", "-sign", key, "-out", wrong, public]):
            subprocess.run(["openssl"] + argv, check=True, capture_output=True, timeout=30)
        signed = self.sim("signed-sim", "127.28.2.40", dump=os.path.join(WORK, "signed.hex"))
        refused_sim = self.sim("refused-sim", "127.28.2.41")
        files = dict(firmware=release, public_key=public)
        upgraded = start_playbook("signed", dict(files, signature=good,
                                                 devices=["127.28.2.40:%d" % signed.port]))
        refused = start_playbook("wrongly-signed", dict(
            files, signature=wrong, devices=["127.28.2.41:%d" % refused_sim.port]))
        upgraded, refused = finish_playbook(upgraded), finish_playbook(refused)

        self.assertFalse(upgraded.get("failed"), upgraded.get("msg"))
        self.assertEqual(upgraded["upgraded"], ["127.28.2.40:%d" % signed.port])
        self.assertEqual(upgraded["firmware"]["signature"], good)
        self.assertRegex(upgraded["firmware"]["signed_by"], "^[0-9a-f]{64}$")
        self.assertEqual(upgraded["devices"][0]["firmware"]["signed_by"],
                         upgraded["firmware"]["signed_by"])
        signed.stop()
        self.assertHoldsRelease(os.path.join(WORK, "signed.hex"))

        self.assertTrue(refused.get("failed"))
        self.assertIn("velmar-upgrade refused: %s: the signature %s does not verify"
                      % (release, wrong), refused["msg"])
        self.assertIn("0 good frames from 0 datagrams", refused_sim.stop())


class DevicesThatDoNotAnswer(PlaybookTest):
    """A unit out of its bootloader, and one that goes silent while it is being programmed."""

    def test_not_in_bootloader_mode_and_silent_mid_upgrade(self):
        report = os.path.join(WORK, "silent-record.jsonl")  # the other format of the record
        if os.path.exists(report):
            os.remove(report)
        # Silent from the start, as a Velmar running its application after an upgrade.
        gone = self.sim("gone-sim", "127.28.1.30", faults=["--silent"])
        # Answers the version request, the erase and some frames, then nothing.
        stops = self.sim("stops-sim", "127.28.1.31", faults=["--stop-after", "100"])
        fine = self.sim("fine-sim", "127.28.1.32")
        gone_device = "127.28.1.30:%d" % gone.port
        stops_device = "127.28.1.31:%d" % stops.port
        fine_device = "127.28.1.32:%d" % fine.port
        # Never started: its rollout's canary is the unit out of its bootloader.
        spare = self.sim("spare-sim", "127.28.1.33")
        spare_device = "127.28.1.33:%d" % spare.port

        # The three playbooks wait for answers at the same time.
        tolerated = start_playbook("gone-tolerated", dict(devices=[gone_device],
                                                          fail_on_not_in_bootloader=False))
        refused = start_playbook("gone-fails", dict(devices=[gone_device]))
        mixed = start_playbook("stops-mixed", dict(devices=[stops_device, fine_device],
                                                    report=report))
        canary = start_playbook("canary", dict(devices=[gone_device, spare_device], canary=1,
                                               fail_on_not_in_bootloader=False))
        tolerated, refused, mixed, canary = (
            finish_playbook(p) for p in (tolerated, refused, mixed, canary))

        self.assertFalse(tolerated.get("failed"), tolerated.get("msg"))
        self.assertFalse(tolerated["changed"])
        self.assertEqual(tolerated["not_in_bootloader"], [gone_device])
        self.assertTrue(any("not in bootloader mode" in w for w in tolerated.get("warnings", [])))

        self.assertTrue(refused.get("failed"))
        self.assertFalse(refused["changed"])
        self.assertIn(gone_device + ": not in bootloader mode", refused["msg"])
        self.assertEqual(refused["upgraded"], [])

        self.assertTrue(mixed.get("failed"))
        self.assertTrue(mixed["changed"], "the device that verified was upgraded")
        self.assertEqual(mixed["upgraded"], [fine_device])
        self.assertEqual(mixed["failures"], [dict(
            device=stops_device, outcome="no-response", failed_at="programming", cause=None,
            left_with="The Velmar's flash is erased and partly written.")])
        self.assertIn(stops_device + ": no-response at programming", mixed["msg"])

        # Noted only, as the parameter says: the unit out of its bootloader is no failed
        # canary, and the rest are upgraded.
        self.assertFalse(canary.get("failed"), canary.get("msg"))
        self.assertEqual((canary["not_in_bootloader"], canary["not_started"], canary["upgraded"]),
                         ([gone_device], [], [spare_device]))
        self.assertIn("--unanswered-ok", canary["cmd"])
        self.assertEqual(single_counters(spare.stop())["erase"], 1)

        # The failed unit stays in the record as failed: the next run upgrades it.
        with open(report) as handle:
            rows = {r["address"]: r for r in map(json.loads, handle)}
        self.assertEqual((rows["127.28.1.31"]["outcome"], rows["127.28.1.31"]["failed_at"]),
                         ("no-response", "programming"))
        self.assertEqual(rows["127.28.1.32"]["outcome"], "verified")

        # Again with the record: the verified unit is left alone, the failed one asked again
        # (still silent: now it reads as a unit out of its bootloader).
        again = playbook("stops-again", dict(devices=[stops_device, fine_device], report=report,
                                             fail_on_not_in_bootloader=False))
        self.assertFalse(again.get("failed"), again.get("msg"))
        self.assertFalse(again["changed"])
        self.assertEqual(again["unchanged"], [fine_device])
        self.assertEqual(again["not_in_bootloader"], [stops_device])
        self.assertEqual(single_counters(fine.stop())["erase"], 1)

        gone_frames = single_counters(gone.stop())
        self.assertGreater(gone_frames["version"], 0)
        self.assertEqual(sum(gone_frames.values()), gone_frames["version"],
                         "a device that never answered got more than version requests")
        self.assertIn("application started: no", stops.stop())


def site_playbook(name, playbook, hosts, check=False):
    """Runs an example playbook of ansible/examples on an inventory of `hosts` ({name: vars},
    all this machine); returns (ansible-playbook's exit code, its output, the tree results by
    host)."""
    inventory = os.path.join(WORK, name + ".inventory.json")
    with open(inventory, "w") as handle:
        json.dump({"velmar_upgraders": {"hosts": hosts, "vars": {
            "ansible_connection": "local", "ansible_python_interpreter": sys.executable}}}, handle)
    tree = os.path.join(WORK, name + ".tree")
    shutil.rmtree(tree, ignore_errors=True)
    examples = os.path.join(COLLECTIONS, "examples")
    env = dict(os.environ)
    env.update(
        PATH=os.path.dirname(UPGRADE) + os.pathsep + env.get("PATH", ""),
        ANSIBLE_COLLECTIONS_PATH=COLLECTIONS,
        HOME=os.path.join(WORK, "home"),
        ANSIBLE_LOCAL_TEMP=os.path.join(WORK, "tmp"),
        ANSIBLE_REMOTE_TEMP=os.path.join(WORK, "tmp"),
        ANSIBLE_NOCOLOR="1",
        ANSIBLE_CALLBACKS_ENABLED="ansible.builtin.tree",
        ANSIBLE_CALLBACK_TREE_DIR=tree,
        ANSIBLE_RETRY_FILES_ENABLED="0",
    )
    argv = ["ansible-playbook", "-i", inventory, os.path.join(examples, playbook)]
    done = subprocess.run(argv + (["--check"] if check else []), env=env, capture_output=True,
                          text=True, timeout=240)
    results = {}
    for host in hosts:
        path = os.path.join(tree, host)
        if os.path.exists(path):
            with open(path) as handle:
                results[host] = json.load(handle)
    return done.returncode, done.stdout + done.stderr, results


class Site(PlaybookTest):
    """The example site playbook's batches: one upgrade PC first, the site's canary, whose
    failure stops the site; and the example view of every PC's record."""

    def hosts(self, name, first, sims):
        report = os.path.join(WORK, name, "upgrades.csv")
        shutil.rmtree(os.path.dirname(report), ignore_errors=True)
        return dict(("%s-%d" % (name, n), dict(
            velmar_devices=["%s:%d" % (a, sim.port) for a in addresses],
            velmar_report=report.replace("upgrades", "upgrades-%d" % n),
            velmar_firmware=RELEASE)) for n, (sim, addresses) in enumerate(sims))

    def test_the_first_upgrade_pc_is_the_sites_canary(self):
        # A site whose subnets all upgrade: three batches, one PC, a quarter, the rest.
        fine = [self.sim("site-fine-%d" % n, "127.28.5.%d" % (10 * n + 10)) for n in range(3)]
        hosts = self.hosts("site-fine", "127.28.5", [(s, ["127.28.5.%d" % (10 * n + 10)])
                                                      for n, s in enumerate(fine)])
        rc, output, _ = site_playbook("site-fine", "site.yml", hosts)
        self.assertEqual(rc, 0, output)
        self.assertEqual(output.count("PLAY [Upgrade the Velmars of every subnet]"), 3, output)
        for sim in fine:
            self.assertEqual(single_counters(sim.stop())["erase"], 1)

        # The first PC's canary fails: no other subnet is touched.
        bad = self.sim("site-bad", "127.28.4.10", faults=["--wrong-crc"])
        good = self.sim("site-good", "127.28.4.11", devices=2, port=bad.port)
        others = [self.sim("site-other-%d" % n, "127.28.4.%d" % (10 * n + 20)) for n in range(2)]
        hosts = self.hosts("site-bad", "127.28.4", [
            (bad, ["127.28.4.10", "127.28.4.11", "127.28.4.12"]),
            (others[0], ["127.28.4.20"]), (others[1], ["127.28.4.30"])])
        rc, output, results = site_playbook("site-bad", "site.yml", hosts)
        self.assertEqual(rc, 2, output)
        self.assertEqual(output.count("PLAY [Upgrade the Velmars of every subnet]"), 1, output)
        self.assertIn("verification-failed at CRC request", results["site-bad-0"]["msg"])
        for sim in others:
            self.assertIn("0 good frames from 0 datagrams", sim.stop())

        # One view of the site from every PC's record, the failed batch's included.
        rc, output, results = site_playbook("site-view", "site_view.yml", hosts)
        self.assertEqual(rc, 0, output)
        table = results["site-bad-0"]["msg"]
        port = bad.port
        with open(RELEASE, "rb") as handle:
            release_sha = hashlib.sha256(handle.read()).hexdigest()
        self.assertEqual(table[0], "3 units: 1 hold a firmware, 1 failed, 0 cut short, "
                                   "1 never reached")
        self.assertEqual(table[1:], [
            "site-bad-0  127.28.4.10:%d  failed  verification-failed at CRC request" % port,
            "site-bad-0  127.28.4.11:%d  holds  %s %s" % (port, RELEASE, release_sha[:12]),
            "site-bad-0  127.28.4.12:%d  never-reached  not-started" % port])
        self.assertEqual(device_counters(good.stop(), "127.28.4.12")["datagrams"], 0)


class RecordAndRollout(PlaybookTest):
    """What velmar-upgrade refuses fails the task with its words; a record that is no file, an
    odd one, and a rollout that a failed canary stopped."""

    def test_velmar_upgrade_judges_the_parameters_in_both_modes(self):
        sim = self.sim("judged-sim", "127.28.3.10")
        device = ["127.28.3.10:%d" % sim.port]
        # (parameters, the message): velmar-upgrade judges them all, check mode's dry run as the
        # real run, so the task fails alike in both modes.
        cases = [
            (dict(devices=device, port=0), "--port: not between 1 and 65535: 0"),
            (dict(devices=device, jobs=257), "--jobs: not a number from 1 to 256: 257"),
            (dict(devices=device, sha256="abc"), "--sha256: not a SHA-256 of 64 hex digits: abc"),
            (dict(scan="127.28.0.0/8"), "--scan: "),
            (dict(devices=device, report=""), "report: an empty name names no file"),
            (dict(devices=device, report="/dev/zero"), "/dev/zero: no regular file"),
            (dict(devices=device, report="/dev/full"), "/dev/full: no regular file"),
            (dict(devices=["127.28.3.10:\u0663"]), "the port is not a number from 1 to 65535"),
            (dict(devices=device, canary=0), "--canary: not a number from 1 to 65536: 0"),
            (dict(devices=device, max_failures=0),
             "--max-failures: not a number from 1 to 65536: 0"),
            (dict(devices=device, checkpoint=0), "--checkpoint: not a number of frames"),
        ]
        runs = []
        for n, (args, message) in enumerate(cases):
            runs.append((args, message, [start_playbook("judged-%d-%s" % (n, check), args, check)
                                         for check in (False, True)]))
        for args, message, started in runs:
            with self.subTest(args=args):
                real, checked = (finish_playbook(p) for p in started)
                for result in (real, checked):
                    self.assertTrue(result.get("failed"), result)
                    self.assertIn(message, result["msg"])
                    self.assertNotIn("Traceback", result.get("module_stderr", "") + result["msg"])
                self.assertEqual(checked["msg"], real["msg"])
        self.assertIn("0 good frames from 0 datagrams", sim.stop())

    def test_check_mode_is_refused_where_the_run_is_and_changes_nothing(self):
        fleet = self.sim("dry-sim", "127.28.3.40", devices=2)
        devices = ["127.28.3.40:%d" % fleet.port, "127.28.3.41:%d" % fleet.port]
        missing = os.path.join(WORK, "dry-no-such-dir", "r.csv")
        shutil.rmtree(os.path.dirname(missing), ignore_errors=True)
        # The module reads a record of these columns; velmar-upgrade keeps rows under its own.
        other = os.path.join(WORK, "dry-other-header.csv")
        with open(other, "w") as handle:
            handle.write("address,port,outcome,failed_at,sha256\n")
        cases = [(missing, "velmar-upgrade refused: --report: cannot open %s: No such file or "
                           "directory" % missing),
                 (other, "velmar-upgrade refused: --report: %s holds no velmar-upgrade report"
                         % other)]
        runs = [(report, message, [start_playbook("dry-refused-%d-%s" % (n, check),
                                                  dict(devices=devices, report=report), check)
                                   for check in (False, True)])
                for n, (report, message) in enumerate(cases)]
        for report, message, started in runs:
            with self.subTest(report=report):
                real, checked = (finish_playbook(p) for p in started)
                self.assertTrue(real.get("failed"))
                self.assertTrue(checked.get("failed"))
                self.assertIn(message, real["msg"])
                self.assertEqual(checked["msg"], real["msg"])
                self.assertIn("--dry-run", checked["cmd"])
        self.assertFalse(os.path.exists(os.path.dirname(missing)))
        with open(other) as handle:
            self.assertEqual(handle.read(), "address,port,outcome,failed_at,sha256\n")

        # A check that passes still tells each unit: one upgraded first without a record, the
        # other would be. The empty record stays empty (a run would write its header).
        first = playbook("dry-first", dict(devices=devices[1:]))
        self.assertFalse(first.get("failed"), first.get("msg"))
        record = os.path.join(WORK, "dry-empty.csv")
        open(record, "w").close()
        plan = playbook("dry-good", dict(devices=devices, report=record), check=True)
        self.assertFalse(plan.get("failed"), plan.get("msg"))
        self.assertTrue(plan["changed"])
        self.assertEqual((plan["would_upgrade"], plan["unchanged"], plan["upgraded"]),
                         (devices[:1], devices[1:], []))
        self.assertEqual({d["outcome"] for d in plan["devices"]}, {"would-upgrade", "current"})
        self.assertEqual(os.path.getsize(record), 0)
        summary = fleet.stop()
        # The refused runs sent nothing; the check asked a version and a CRC, erased nothing.
        self.assertEqual((device_counters(summary, "127.28.3.40")["datagrams"],
                          device_counters(summary, "127.28.3.40")["erase"]), (2, 0))
        self.assertEqual(device_counters(summary, "127.28.3.41")["erase"], 1)

    def test_an_odd_record_is_read_whole_and_a_jsonl_name_in_capitals_is_json_lines(self):
        fleet = self.sim("odd-sim", "127.28.3.20", devices=2)
        devices = ["127.28.3.20:%d" % fleet.port, "127.28.3.21:%d" % fleet.port]
        upper = os.path.join(WORK, "ODD-RECORD.JSONL")
        with open(upper, "w") as handle:
            handle.write(json.dumps(dict(address=7, port="x", outcome=["verified"])) + "\n")
        first = playbook("odd-first", dict(devices=devices, report=upper))
        self.assertFalse(first.get("failed"), first.get("msg"))
        self.assertEqual(sorted(first["upgraded"]), devices)
        self.assertIn(upper + ":1: not a report row, passed over", first.get("warnings", []))
        second = playbook("odd-second", dict(devices=devices, report=upper))
        self.assertFalse(second.get("failed"), second.get("msg"))
        self.assertEqual({d["outcome"] for d in second["devices"]}, {"recorded"})

        # A CSV row cut inside a quoted cell costs that row alone.
        cut = os.path.join(WORK, "odd-cut.csv")
        columns = ("address,port,outcome,failed_at,bootloader_version,firmware,sha256,start_utc,"
                   "end_utc,seconds,resends,jumps_back,signed_by\n")
        sha = first["firmware"]["sha256"]
        with open(cut, "w") as handle:
            handle.write(columns + '127.28.3.20,%d,verified,,1.4,"a,\n' % fleet.port
                         + "127.28.3.21,%d,verified,,1.4,2.0.1,%s,,,,,,\n" % (fleet.port, sha))
        third = playbook("odd-cut", dict(devices=devices[1:], report=cut))
        self.assertFalse(third.get("failed"), third.get("msg"))
        self.assertEqual(third["unchanged"], devices[1:])
        self.assertIn(cut + ":2: not a report row, passed over", third.get("warnings", []))
        summary = fleet.stop()
        for address in ("127.28.3.20", "127.28.3.21"):
            self.assertEqual(device_counters(summary, address)["erase"], 1, address)

    def test_a_stopped_rollout_stays_stopped_until_restarted(self):
        report = os.path.join(WORK, "stopped-record.csv")
        if os.path.exists(report):
            os.remove(report)
        bad = self.sim("stopped-bad", "127.28.3.30", faults=["--wrong-crc"])
        good = self.sim("stopped-good", "127.28.3.31", devices=2, port=bad.port)
        devices = ["127.28.3.%d:%d" % (n, bad.port) for n in (30, 31, 32)]
        first = playbook("stopped-first", dict(devices=devices, canary=1, report=report))
        self.assertTrue(first.get("failed"))
        self.assertEqual(sorted(first["not_started"]), devices[1:])
        # A rerun of the units left would form a new canary of them: refused, in check mode too,
        # in velmar-upgrade's words.
        refused = [playbook("stopped-again-%s" % check,
                            dict(devices=devices[1:], canary=1, report=report), check=check)
                   for check in (False, True)]
        for again in refused:
            self.assertTrue(again.get("failed"))
            self.assertIn("velmar-upgrade refused: --report: the rollout of this firmware",
                          again["msg"])
            self.assertIn("was stopped at", again["msg"])
            self.assertIn("until --restart-rollout says to go on", again["msg"])
        self.assertEqual(refused[1]["msg"], refused[0]["msg"])
        # Check mode with restart_rollout goes on as the run would, and writes no restart.
        plan = playbook("stopped-restart-check", dict(devices=devices[1:], canary=1,
                                                      report=report, restart_rollout=True),
                        check=True)
        self.assertFalse(plan.get("failed"), plan.get("msg"))
        self.assertEqual(sorted(plan["would_upgrade"]), devices[1:])
        restarted = playbook("stopped-restarted", dict(devices=devices[1:], canary=1,
                                                       report=report, restart_rollout=True))
        self.assertFalse(restarted.get("failed"), restarted.get("msg"))
        self.assertEqual(sorted(restarted["upgraded"]), devices[1:])
        summary = good.stop()
        for address in ("127.28.3.31", "127.28.3.32"):
            counters = device_counters(summary, address)
            # The check with restart_rollout asked a version, then the restarted run (its CRC
            # check's version request, then its upgrade's): the refused ones sent nothing.
            self.assertEqual((counters["erase"], counters["version"]), (1, 3), address)
        with open(report, newline="") as handle:
            outcomes = [r["outcome"] for r in csv.DictReader(handle)]
        self.assertEqual([o for o in outcomes if o.startswith("rollout-")],
                         ["rollout-stopped", "rollout-restarted"])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
