#!/usr/bin/env python3
"""The velmar_upgrade module's own logic: its parameters, the command it runs, how it reads the
site's record and what it makes of velmar-upgrade's answers (from a stand-in program), and the
collection's metadata.

Environment: VELMAR_COLLECTIONS (the folder holding ansible_collections/), VELMAR_WORK (scratch),
VELMAR_SOURCE (the project) and VELMAR_PROJECT_VERSION.
"""

import contextlib
import io
import json
import os
import subprocess
import sys
import tarfile
import unittest

import yaml

HERE = os.path.dirname(os.path.abspath(__file__))
COLLECTIONS = os.environ.get("VELMAR_COLLECTIONS", os.path.join(HERE, "..", "..", "ansible"))
WORK = os.environ.get("VELMAR_WORK", "/tmp/velmar-ansible-module-test")
SOURCE = os.environ.get("VELMAR_SOURCE", os.path.join(HERE, "..", ".."))
COLLECTION = os.path.join(COLLECTIONS, "ansible_collections", "tarven", "velmar")
FAKE = os.path.join(WORK, "velmar-upgrade")

# The module is imported from the source tree: leave no __pycache__ there.
sys.dont_write_bytecode = True
sys.path.insert(0, COLLECTIONS)
from ansible.module_utils import basic  # noqa: E402
from ansible.module_utils.common import warnings as ansible_warnings  # noqa: E402
from ansible_collections.tarven.velmar.plugins.module_utils import velmar_record  # noqa: E402
from ansible_collections.tarven.velmar.plugins.modules import velmar_upgrade  # noqa: E402

SHA = "8c18c2deb6cb8ca4ed62712a60915d48f8e1ce376ce2e0c88c2f1628da968725"
OTHER_SHA = "0" * 64
INFO = {"rc": 0, "stdout": json.dumps(
    {"firmware": {"version": "2.0.1", "file": None, "sha256": SHA}, "frames": 2403}) + "\n"}


def doc(address, outcome, failed_at=None, port=6234, cause=None):
    return dict(address=address, port=port, outcome=outcome, failed_at=failed_at, cause=cause,
                firmware=dict(version="2.0.1", sha256=SHA))


def lines(*documents):
    return "".join(json.dumps(d) + "\n" for d in documents)


def fleet(rc, *documents):
    outcomes = {}
    for d in documents:
        outcomes[d["outcome"]] = outcomes.get(d["outcome"], 0) + 1
    summary = dict(summary=dict(devices=len(documents), outcomes=outcomes, seconds=3.0,
                                exit_code=rc))
    return {"rc": rc, "stdout": lines(*(documents + (summary,)))}


def setUpModule():
    # The stand-in starts on this interpreter: a python3 found on PATH may be a slow shim.
    os.makedirs(WORK, exist_ok=True)
    with open(os.path.join(HERE, "fake_upgrade.py")) as handle:
        body = handle.read().split("\n", 1)[1]
    with open(FAKE, "w") as handle:
        handle.write("#!%s\n%s" % (sys.executable, body))
    os.chmod(FAKE, 0o755)


class ModuleCase(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        os.makedirs(WORK, exist_ok=True)
        self.log = os.path.join(WORK, "calls.jsonl")
        self.plan = os.path.join(WORK, "plan.json")
        self.report = os.path.join(WORK, "record.csv")
        for path in (self.log, self.report):
            if os.path.exists(path):
                os.remove(path)

    def run_module(self, args, plan, check=False):
        """The module's result and the argument lists velmar-upgrade was run with."""
        if os.path.exists(self.log):
            os.remove(self.log)
        with open(self.plan, "w") as handle:
            json.dump(dict({"--info": INFO}, **plan), handle)
        module_args = dict(dict(executable=FAKE), **args)
        if check:
            module_args["_ansible_check_mode"] = True
        # In this process, as Ansible's own module tests do: a new interpreter per case would
        # cost more than the module's work.
        # Warnings gather in a list of Ansible's own for the process: one case's are not the next's.
        del ansible_warnings._global_warnings[:]
        basic._ANSIBLE_ARGS = json.dumps({"ANSIBLE_MODULE_ARGS": module_args}).encode()
        os.environ.update(FAKE_UPGRADE_LOG=self.log, FAKE_UPGRADE_PLAN=self.plan)
        out = io.StringIO()
        with contextlib.redirect_stdout(out), self.assertRaises(SystemExit):
            velmar_upgrade.main()
        try:
            result = json.loads(out.getvalue())
        except ValueError:
            self.fail("the module wrote no result: %s" % out.getvalue())
        calls = []
        if os.path.exists(self.log):
            with open(self.log) as handle:
                calls = [json.loads(line) for line in handle]
        return result, calls

    def write_record(self, text):
        with open(self.report, "w") as handle:
            handle.write(text)


class Parameters(ModuleCase):
    def test_refused_parameters_run_nothing(self):
        cases = [
            (dict(devices=["127.0.0.300"]), "devices[0]: '127.0.0.300': not an IPv4 address"),
            (dict(devices=["127.0.0.1:0"]), "the port is not a number from 1 to 65535"),
            (dict(devices=["127.0.0.1:65536"]), "the port is not a number from 1 to 65535"),
            (dict(devices=["127.0.0.1", "127.0.0.1:6234"]),
             "devices[1]: 127.0.0.1:6234 is devices[0] again"),
            (dict(devices=[]), "devices: the list is empty"),
            # Digits of another script are no port (int() would read "٣" as 3).
            (dict(devices=["127.0.0.2:\u0663"]), "the port is not a number from 1 to 65535"),
            (dict(devices=["127.0.0.1"], plain=True, checkpoint=64), "mutually exclusive"),
            (dict(devices=["127.0.0.1"], plain=True, resume=True), "mutually exclusive"),
            (dict(devices=["127.0.0.1"], scan="127.0.0.0/24"), "mutually exclusive"),
            (dict(), "one of the following is required: devices, scan"),
            (dict(devices=["127.0.0.1"], firmware="/nonexistent/release.hex"),
             "firmware: no such file on the managed host"),
            (dict(devices=["127.0.0.1"], signature=__file__), "signature: goes with firmware"),
            (dict(devices=["127.0.0.1"], public_key=__file__), "public_key: goes with firmware"),
            (dict(devices=["127.0.0.1"], firmware=__file__, signature="/nonexistent/r.sig"),
             "signature: no such file on the managed host: /nonexistent/r.sig"),
            (dict(devices=["127.0.0.1"], firmware=__file__, public_key="/nonexistent/k.pem"),
             "public_key: no such file on the managed host: /nonexistent/k.pem"),
            (dict(devices=["127.0.0.1"], executable="/nonexistent/velmar-upgrade"),
             "executable: no velmar-upgrade program"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result, calls = self.run_module(args, {})
                self.assertTrue(result.get("failed"), result)
                self.assertIn(message, result["msg"])
                self.assertEqual(calls, [])

    def test_both_modes_hand_the_rollout_and_record_to_velmar_upgrade_to_judge(self):
        # The module bounds none of them: the run's command line judges them, and check mode's
        # is the same with --dry-run. Its refusal is the task's failure in its words.
        refused = {"rc": 64, "stdout": json.dumps({"outcome": "refused", "exit_code": 64,
                                                   "reason": "its words"}) + "\n"}
        cases = [(dict(canary=0), ["--canary", "0"]),
                 (dict(max_failures=-1), ["--max-failures", "-1"]),
                 (dict(checkpoint=100001), ["--checkpoint", "100001"]),
                 (dict(report=os.path.join(WORK, "no-such-dir", "r.csv")),
                  ["--report", os.path.join(WORK, "no-such-dir", "r.csv")])]
        for args, handed in cases:
            for check in (False, True):
                with self.subTest(args=args, check=check):
                    result, calls = self.run_module(
                        dict(args, devices=["127.0.0.1"]),
                        {"upgrade": refused, "--dry-run": refused}, check=check)
                    self.assertTrue(result.get("failed"), result)
                    self.assertEqual(result["msg"], "velmar-upgrade refused: its words")
                    self.assertEqual([c[0] for c in calls], ["--info"] + (
                        ["--dry-run"] if check else ["--json"]))
                    at = calls[-1].index(handed[0])
                    self.assertEqual(calls[-1][at:at + 2], handed)

    def test_a_refusal_of_velmar_upgrade_fails_the_task_with_its_reason(self):
        refused = {"rc": 64, "stdout": json.dumps(
            {"outcome": "refused", "exit_code": 64, "reason": "--canary: more than the devices"})}
        result, calls = self.run_module(dict(devices=["127.0.0.1"], canary=5),
                                        {"upgrade": refused})
        self.assertTrue(result.get("failed"))
        self.assertEqual(result["msg"], "velmar-upgrade refused: --canary: more than the devices")
        self.assertEqual(len(calls), 2)

    def test_a_pinned_digest_is_checked_before_any_device(self):
        refused = {"rc": 64, "stdout": json.dumps({"outcome": "refused", "exit_code": 64,
                                                   "reason": "SHA-256 differs"})}
        result, calls = self.run_module(dict(devices=["127.0.0.1"], sha256=OTHER_SHA),
                                        {"--info": refused})
        self.assertTrue(result.get("failed"))
        self.assertEqual(calls, [["--info", "--json", "--port", "6234", "--sha256", OTHER_SHA]])


class Command(ModuleCase):
    def test_the_command_for_each_mode(self):
        hex_file = os.path.join(WORK, "release.hex")
        signature = os.path.join(WORK, "release.hex.sig")
        key = os.path.join(WORK, "firmware-key.pem")
        for path in (hex_file, signature, key):
            open(path, "w").close()
        everything = dict(devices=["127.0.0.1", "127.0.0.2:7001"], port=6300, jobs=4, canary=1,
                          max_failures=2, checkpoint=64, resume=True, report=self.report,
                          firmware=hex_file, sha256=SHA, signature=signature, public_key=key)
        addresses = ["--address", "127.0.0.1:6300", "--address", "127.0.0.2:7001"]
        pinned = ["--hex", hex_file, "--sha256", SHA, "--signature", signature,
                  "--public-key", key]
        verified = fleet(0, doc("127.0.0.1", "verified", port=6300),
                         doc("127.0.0.2", "verified", port=7001))
        dry = fleet(0, doc("127.0.0.1", "would-upgrade", port=6300),
                    doc("127.0.0.2", "current", port=7001))
        run_args = pinned + ["--skip-current", "--jobs", "4", "--canary", "1", "--max-failures",
                             "2", "--checkpoint", "64", "--resume", "--report", self.report]
        cases = [
            (everything, False, {"upgrade": verified},
             ["--json", "--quiet"] + run_args + addresses),
            # Check mode is the same command line as a dry run: every check, nothing erased.
            (everything, True, {"--dry-run": dry},
             ["--dry-run", "--json", "--quiet"] + run_args + addresses),
            (dict(devices=["127.0.0.1"], plain=True), False,
             {"upgrade": fleet(0, doc("127.0.0.1", "verified"))},
             ["--json", "--quiet", "--skip-current", "--plain", "--address", "127.0.0.1:6234"]),
        ]
        for args, check, plan, expected in cases:
            with self.subTest(args=args, check=check):
                result, calls = self.run_module(args, plan, check=check)
                self.assertFalse(result.get("failed"), result.get("msg"))
                self.assertEqual(calls[-1], expected)
                self.assertEqual(calls[0][0], "--info")
                self.assertTrue(result["changed"])


class Outcomes(ModuleCase):
    def test_what_each_outcome_makes_of_the_task(self):
        two = ["127.0.0.1", "127.0.0.2"]
        cases = [
            # (devices' documents, exit code, failed, changed, key: expected, message part)
            ([doc("127.0.0.1", "verified"), doc("127.0.0.2", "current")], 0, False, True,
             dict(upgraded=["127.0.0.1:6234"], unchanged=["127.0.0.2:6234"]), None),
            ([doc("127.0.0.1", "current"), doc("127.0.0.2", "current")], 0, False, False,
             dict(upgraded=[], unchanged=["127.0.0.1:6234", "127.0.0.2:6234"]), None),
            # A canary that failed: the rest were never started.
            ([doc("127.0.0.1", "verification-failed", "CRC request"),
              doc("127.0.0.2", "not-started", "idle")], 2, True, False,
             dict(not_started=["127.0.0.2:6234"]),
             "127.0.0.1:6234: verification-failed at CRC request; "
             "1 never started, nothing sent to them, each left as it was: 127.0.0.2:6234"),
            # No way to the address is a network fault, not a unit out of its bootloader.
            ([doc("127.0.0.1", "no-response", "version request", cause="network unreachable"),
              doc("127.0.0.2", "verified")], 1, True, True,
             dict(not_in_bootloader=[]),
             "127.0.0.1:6234: no-response at version request (network unreachable)"),
            ([doc("127.0.0.1", "no-response", "version request"), doc("127.0.0.2", "verified")],
             1, True, True, dict(not_in_bootloader=["127.0.0.1:6234"], failures=[]),
             "1 of 2 Velmars were not upgraded: "
             "127.0.0.1:6234: not in bootloader mode (no answer to the version request): left "
             "as it was, perhaps running this firmware unrecorded"),
            ([doc("127.0.0.1", "interrupted", "programming"),
              doc("127.0.0.2", "not-started", "idle")], 130, True, False, {},
             "velmar-upgrade stopped: interrupted (exit 130)"),
            # A device velmar-upgrade said nothing about is never taken as done.
            ([doc("127.0.0.1", "verified")], 0, True, True, {},
             "velmar-upgrade gave no result for 127.0.0.2:6234"),
        ]
        for documents, rc, failed, changed, expected, message in cases:
            with self.subTest(outcomes=[d["outcome"] for d in documents], rc=rc):
                result, _ = self.run_module(dict(devices=two),
                                            {"upgrade": fleet(rc, *documents)})
                self.assertEqual(bool(result.get("failed")), failed, result.get("msg"))
                self.assertEqual(result["changed"], changed)
                for key, value in expected.items():
                    self.assertEqual(result[key], value, key)
                if message:
                    self.assertIn(message, result["msg"])

    def test_not_in_bootloader_mode_is_a_warning_when_asked(self):
        result, _ = self.run_module(
            dict(devices=["127.0.0.1"], fail_on_not_in_bootloader=False),
            {"upgrade": fleet(1, doc("127.0.0.1", "no-response", "version request"))})
        self.assertFalse(result.get("failed"), result.get("msg"))
        self.assertFalse(result["changed"])
        self.assertEqual(result["warnings"], [
            "127.0.0.1:6234: not in bootloader mode (no answer to the version request): left as "
            "it was, perhaps running this firmware unrecorded"])

    def test_each_failed_unit_says_what_it_is_left_with(self):
        failed = dict(doc("127.0.0.1", "no-response", "programming"),
                      left_with="The Velmar's flash is erased and partly written.")
        result, _ = self.run_module(dict(devices=["127.0.0.1", "127.0.0.2"]),
                                    {"upgrade": fleet(1, failed, doc("127.0.0.2", "verified"))})
        self.assertTrue(result.get("failed"))
        self.assertIn("1 of 2 Velmars were not upgraded: 127.0.0.1:6234: no-response at "
                      "programming: the Velmar's flash is erased and partly written".lower(),
                      result["msg"].lower())
        self.assertNotIn("did not get the firmware", result["msg"])
        self.assertEqual(result["failures"][0]["left_with"], failed["left_with"])

    def test_a_record_that_lost_rows_fails_the_task_or_warns(self):
        lost = fleet(74, doc("127.0.0.1", "verified"))
        summary = json.loads(lost["stdout"].splitlines()[-1])
        summary["summary"]["record_error"] = "cannot write /r.csv: No space left on device"
        lost["stdout"] = lost["stdout"].rsplit("\n", 2)[0] + "\n" + json.dumps(summary) + "\n"
        for fail in (True, False):
            with self.subTest(fail_on_record_error=fail):
                result, _ = self.run_module(dict(devices=["127.0.0.1"], report=self.report,
                                                 fail_on_record_error=fail), {"upgrade": lost})
                self.assertEqual(bool(result.get("failed")), fail, result.get("msg"))
                self.assertEqual(result["upgraded"], ["127.0.0.1:6234"])
                self.assertEqual(result["record_error"], summary["summary"]["record_error"])
                said = result["msg"] if fail else " ".join(result["warnings"])
                self.assertIn("lacks rows of this run (cannot write /r.csv: No space left on "
                              "device)", said)

    def test_units_out_of_their_bootloader_can_be_no_failure_of_the_rollout(self):
        for fail, flag in ((True, []), (False, ["--unanswered-ok"])):
            with self.subTest(fail_on_not_in_bootloader=fail):
                _, calls = self.run_module(
                    dict(devices=["127.0.0.1"], canary=1, fail_on_not_in_bootloader=fail),
                    {"upgrade": fleet(0, doc("127.0.0.1", "verified"))})
                self.assertEqual([a for a in calls[-1] if a == "--unanswered-ok"], flag)

    def test_a_single_pretty_document_is_read_too(self):
        pretty = {"rc": 0,
                  "stdout": json.dumps(doc("127.0.0.1", "would-upgrade"), indent=2) + "\n"}
        result, _ = self.run_module(dict(devices=["127.0.0.1"]), {"--dry-run": pretty},
                                    check=True)
        self.assertFalse(result.get("failed"), result.get("msg"))
        self.assertEqual((result["changed"], result["would_upgrade"]), (True, ["127.0.0.1:6234"]))


HEADER = ("address,port,outcome,failed_at,bootloader_version,firmware,sha256,start_utc,end_utc,"
          "seconds,resends,jumps_back\n")


def row(address, outcome, failed_at="", sha=SHA, port=6234):
    return "%s,%d,%s,%s,1.4,2.0.1,%s,2026-12-16T17:00:00Z,2026-12-16T17:00:03Z,3.0,0,0\n" % (
        address, port, outcome, failed_at, sha)


class Record(ModuleCase):
    def test_which_devices_the_record_shows_holding_the_firmware(self):
        cases = [
            ("verified", row("127.0.0.1", "verified"), {("127.0.0.1", 6234): SHA}),
            ("current", row("127.0.0.1", "current"), {("127.0.0.1", 6234): SHA}),
            ("another firmware", row("127.0.0.1", "verified", sha=OTHER_SHA),
             {("127.0.0.1", 6234): OTHER_SHA}),
            ("the port tells devices apart", row("127.0.0.1", "verified", port=7001),
             {("127.0.0.1", 7001): SHA}),
            ("erased by a later run", row("127.0.0.1", "verified")
             + row("127.0.0.1", "no-response", "programming"), {}),
            ("a later verification failed", row("127.0.0.1", "verified")
             + row("127.0.0.1", "verification-failed", "CRC request"), {}),
            ("a later release", row("127.0.0.1", "verified")
             + row("127.0.0.1", "verified", sha=OTHER_SHA), {("127.0.0.1", 6234): OTHER_SHA}),
            # Runs that changed nothing on the device leave its earlier row standing.
            ("then not started", row("127.0.0.1", "verified")
             + row("127.0.0.1", "not-started", "idle"), {("127.0.0.1", 6234): SHA}),
            ("then out of its bootloader", row("127.0.0.1", "verified")
             + row("127.0.0.1", "no-response", "version request"), {("127.0.0.1", 6234): SHA}),
            ("failed, then upgraded", row("127.0.0.1", "no-response", "programming")
             + row("127.0.0.1", "verified"), {("127.0.0.1", 6234): SHA}),
            ("never verified", row("127.0.0.1", "interrupted", "programming"), {}),
        ]
        for name, rows, expected in cases:
            with self.subTest(name):
                self.write_record(HEADER + rows)
                holdings, warnings = velmar_record.read_record(self.report)
                self.assertEqual({k: v[0] for k, v in holdings.items()}, expected)
                self.assertEqual(warnings, [])

    def test_json_lines_and_damaged_rows(self):
        path = os.path.join(WORK, "record.jsonl")
        with open(path, "w") as handle:
            handle.write(json.dumps(dict(address="127.0.0.1", port=6234, outcome="verified",
                                         failed_at=None, sha256=SHA.upper())) + "\n")
            handle.write('{"address": "127.0.0.2", "port": 6234, "outc\n')
        holdings, warnings = velmar_record.read_record(path)
        self.assertEqual({k: v[0] for k, v in holdings.items()}, {("127.0.0.1", 6234): SHA})
        self.assertEqual(warnings, [path + ":2: not a report row, passed over"])

        self.write_record(HEADER + row("127.0.0.1", "verified") + "127.0.0.2,6234,verified\n")
        holdings, warnings = velmar_record.read_record(self.report)
        self.assertEqual(list(holdings), [("127.0.0.1", 6234)])
        self.assertEqual(warnings, [self.report + ":3: not a report row, passed over"])

        self.write_record("name,value\nx,1\n")
        with self.assertRaisesRegex(velmar_record.RecordError, "not a velmar-upgrade report"):
            velmar_record.read_record(self.report)
        self.assertEqual(velmar_record.read_record(os.path.join(WORK, "none.csv")), ({}, []))

    def test_what_a_damaged_or_odd_record_gives(self):
        cases = [
            # A device's row before its erase: whatever it held before is no longer known.
            ("upgrading after verified", HEADER + row("127.0.0.1", "verified")
             + "127.0.0.1,6234,upgrading,,,2.0.1,%s,2026-12-16T17:00:00Z,,,,\n" % SHA, {}, []),
            # Cut inside a quoted cell: that row alone is passed over, not the one after it.
            ("a cut quoted cell", HEADER + '127.0.0.1,6234,verified,,1.4,"release,\n'
             + row("127.0.0.2", "verified"), {("127.0.0.2", 6234): SHA},
             [":2: not a report row, passed over"]),
        ]
        for name, text, expected, warned in cases:
            with self.subTest(name):
                self.write_record(text)
                holdings, warnings = velmar_record.read_record(self.report)
                self.assertEqual({k: v[0] for k, v in holdings.items()}, expected)
                self.assertEqual([w[len(self.report):] for w in warnings], warned)
        upper = os.path.join(WORK, "RECORD.JSONL")
        with open(upper, "w") as handle:
            handle.write(json.dumps(dict(address="127.0.0.1", port=6234, outcome="verified",
                                         sha256=SHA)) + "\n")
            handle.write(json.dumps(dict(address=["127.0.0.2"], port=6234, outcome=7,
                                         sha256=SHA)) + "\n")
            handle.write(json.dumps(dict(address="127.0.0.3", port="6234", outcome="verified",
                                         sha256={"x": 1})) + "\n")
            handle.write(json.dumps(dict(address=None, port=None, outcome="rollout-stopped",
                                         failed_at="canary", sha256=OTHER_SHA)) + "\n")
        record = velmar_record.load_record(upper)
        self.assertEqual(list(record.holdings), [("127.0.0.1", 6234)])
        self.assertEqual(record.warnings, [upper + ":2: not a report row, passed over",
                                           upper + ":3: not a report row, passed over"])
        self.assertEqual(list(record.stopped), [OTHER_SHA])
        for path, message in (("", "an empty name names no file"),
                              ("/dev/zero", "no regular file"), ("/dev/full", "no regular file"),
                              (WORK, "no regular file")):
            with self.subTest(path=path):
                with self.assertRaisesRegex(velmar_record.RecordError, message):
                    velmar_record.load_record(path)

    def test_a_stopped_rollout_is_velmar_upgrades_to_refuse_in_both_modes(self):
        # The record's stop is velmar-upgrade's to judge, the dry run's too: the module hands
        # it the record, and restart_rollout as --restart-rollout, in either mode.
        stop = ",,rollout-stopped,canary,,2.0.1,%s,,2026-12-16T17:00:03.000Z,,,\n" % SHA
        self.write_record(HEADER + row("127.0.0.1", "verification-failed", "CRC request") + stop)
        refused = {"rc": 64, "stdout": json.dumps({
            "outcome": "refused", "exit_code": 64,
            "reason": "--report: the rollout of this firmware was stopped"}) + "\n"}
        for check in (False, True):
            with self.subTest(check=check):
                result, calls = self.run_module(dict(devices=["127.0.0.2"], report=self.report),
                                                {"upgrade": refused, "--dry-run": refused},
                                                check=check)
                self.assertTrue(result.get("failed"))
                self.assertEqual(result["msg"], "velmar-upgrade refused: --report: the rollout "
                                                "of this firmware was stopped")
                self.assertIn(self.report, calls[-1])
                self.assertEqual(("--dry-run" in calls[-1], "--restart-rollout" in calls[-1]),
                                 (check, False))
                outcome = "would-upgrade" if check else "verified"
                result, calls = self.run_module(
                    dict(devices=["127.0.0.2"], report=self.report, restart_rollout=True),
                    {"upgrade": fleet(0, doc("127.0.0.2", outcome)),
                     "--dry-run": fleet(0, doc("127.0.0.2", outcome))}, check=check)
                self.assertFalse(result.get("failed"), result.get("msg"))
                self.assertIn("--restart-rollout", calls[-1])

    def test_recorded_devices_are_not_contacted_unless_forced(self):
        self.write_record(HEADER + row("127.0.0.1", "verified") + row("127.0.0.2", "verified",
                                                                      sha=OTHER_SHA))
        upgrade = {"upgrade": fleet(0, doc("127.0.0.2", "verified"))}
        result, calls = self.run_module(dict(devices=["127.0.0.1", "127.0.0.2"],
                                             report=self.report), upgrade)
        self.assertFalse(result.get("failed"), result.get("msg"))
        self.assertEqual(calls[-1][-2:], ["--address", "127.0.0.2:6234"])
        self.assertNotIn("127.0.0.1:6234", calls[-1])
        self.assertEqual(result["unchanged"], ["127.0.0.1:6234"])
        self.assertEqual(result["devices"][0]["outcome"], "recorded")

        result, calls = self.run_module(dict(devices=["127.0.0.1"], report=self.report), {})
        self.assertFalse(result["changed"])
        self.assertEqual(len(calls), 1, "only --info was run")

        forced = {"upgrade": fleet(0, doc("127.0.0.1", "current"))}
        result, calls = self.run_module(dict(devices=["127.0.0.1"], report=self.report,
                                             force=True), forced)
        self.assertIn("127.0.0.1:6234", calls[-1])
        self.assertEqual((result["changed"], result["unchanged"]), (False, ["127.0.0.1:6234"]))

    def test_a_scan_upgrades_only_what_the_record_lacks(self):
        self.write_record(HEADER + row("127.0.0.11", "verified") + row("127.0.0.12", "verified")
                          + row("127.0.1.5", "verified"))
        scan = {"rc": 0, "stdout": json.dumps(dict(range="127.0.0.0/24", devices=[
            dict(address="127.0.0.10", bootloader_version="1.4"),
            dict(address="127.0.0.11", bootloader_version="1.4")])) + "\n"}
        plan = {"--scan": scan, "upgrade": fleet(0, doc("127.0.0.10", "verified"))}
        result, calls = self.run_module(dict(scan="127.0.0.0/24", report=self.report), plan)
        self.assertFalse(result.get("failed"), result.get("msg"))
        self.assertEqual(calls[1], ["--scan", "127.0.0.0/24", "--port", "6234", "--json",
                                    "--quiet"])
        self.assertEqual([a for a in calls[2] if a.startswith("127.")], ["127.0.0.10:6234"])
        self.assertEqual(result["upgraded"], ["127.0.0.10:6234"])
        # 127.0.0.12 did not answer the scan (it runs its application); 127.0.1.5 is elsewhere.
        self.assertEqual(sorted(result["unchanged"]), ["127.0.0.11:6234", "127.0.0.12:6234"])

        # force asks the recorded unit that answered again, never one that did not.
        plan["upgrade"] = fleet(0, doc("127.0.0.10", "verified"), doc("127.0.0.11", "current"))
        result, calls = self.run_module(dict(scan="127.0.0.0/24", report=self.report,
                                             force=True), plan)
        self.assertEqual([a for a in calls[2] if a.startswith("127.")],
                         ["127.0.0.10:6234", "127.0.0.11:6234"])
        self.assertEqual(sorted(result["unchanged"]), ["127.0.0.11:6234", "127.0.0.12:6234"])


class Collection(unittest.TestCase):
    def test_galaxy_version_is_the_projects(self):
        with open(os.path.join(COLLECTION, "galaxy.yml")) as handle:
            galaxy = yaml.safe_load(handle)
        self.assertEqual((galaxy["namespace"], galaxy["name"]), ("tarven", "velmar"))
        self.assertEqual(galaxy["version"], os.environ.get("VELMAR_PROJECT_VERSION", "2.0.1"))

    def test_the_documentation_names_every_parameter_as_the_module_takes_it(self):
        env = dict(os.environ, PYTHONPATH=COLLECTIONS)
        for module in ("velmar_upgrade", "velmar_record"):
            code = ("import json, yaml\n"
                    "from ansible_collections.tarven.velmar.plugins.modules "
                    "import %s as m\n"
                    "print(json.dumps([yaml.safe_load(m.DOCUMENTATION), m.ARGUMENT_SPEC]))\n"
                    % module)
            out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                                 text=True, check=True).stdout
            documentation, taken = json.loads(out)
            options = documentation["options"]
            self.assertEqual(sorted(options), sorted(taken))
            for name, option in options.items():
                with self.subTest(module=module, option=name):
                    self.assertEqual(option["type"], taken[name]["type"])
                    self.assertEqual(option.get("default"), taken[name].get("default"))
                    self.assertEqual(option.get("elements"), taken[name].get("elements"))
                    self.assertEqual(option.get("required", False),
                                     taken[name].get("required", False))
            for block in ("EXAMPLES", "RETURN"):
                code = ("import yaml\nfrom ansible_collections.tarven.velmar.plugins.modules "
                        "import %s as m\nyaml.safe_load(m.%s)\n" % (module, block))
                subprocess.run([sys.executable, "-c", code], env=env, check=True)


def ansible_env():
    home = os.path.join(WORK, "home")
    os.makedirs(home, exist_ok=True)
    return dict(os.environ, ANSIBLE_COLLECTIONS_PATH=COLLECTIONS, HOME=home,
                ANSIBLE_LOCAL_TEMP=os.path.join(home, "tmp"), ANSIBLE_NOCOLOR="1")


class Packaging(unittest.TestCase):
    def test_ansible_doc_reads_the_module(self):
        done = subprocess.run(["ansible-doc", "--json", "tarven.velmar.velmar_upgrade"],
                              env=ansible_env(), capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        doc = json.loads(done.stdout)["tarven.velmar.velmar_upgrade"]
        self.assertIn("fail_on_not_in_bootloader", doc["doc"]["options"])
        self.assertIn("not_in_bootloader", doc["return"])
        done = subprocess.run(["ansible-doc", "--json", "tarven.velmar.velmar_record"],
                              env=ansible_env(), capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("units", json.loads(done.stdout)["tarven.velmar.velmar_record"]["return"])

    def test_the_example_site_playbook_parses_and_is_the_one_in_the_docs(self):
        examples = os.path.join(COLLECTIONS, "examples")
        done = subprocess.run(["ansible-playbook", "--syntax-check", "-i",
                               os.path.join(examples, "inventory.yml"),
                               os.path.join(examples, "site.yml")],
                              env=ansible_env(), capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        with open(os.path.join(SOURCE, "docs", "FLEET.md")) as handle:
            fleet_doc = handle.read()
        done = subprocess.run(["ansible-playbook", "--syntax-check", "-i",
                               os.path.join(examples, "inventory.yml"),
                               os.path.join(examples, "site_view.yml")],
                              env=ansible_env(), capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        for name in ("inventory.yml", "site.yml", "site_view.yml"):
            with open(os.path.join(examples, name)) as handle:
                self.assertTrue(handle.read() in fleet_doc,
                                name + " is not in docs/FLEET.md as it is")

    def test_package_sh_builds_the_collection_tarball(self):
        out = os.path.join(WORK, "packages")
        env = dict(ansible_env(), VELMAR_PACKAGES=out)
        done = subprocess.run(["bash", os.path.join(SOURCE, "scripts", "package.sh"),
                               "collection"], env=env, capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        tarball = os.path.join(out, "tarven-velmar-%s.tar.gz"
                               % os.environ.get("VELMAR_PROJECT_VERSION", "2.0.1"))
        with tarfile.open(tarball) as archive:
            names = set(archive.getnames())
            manifest = json.load(archive.extractfile("MANIFEST.json"))
        self.assertLessEqual({"README.md", "meta/runtime.yml", "plugins/modules/velmar_upgrade.py",
                              "plugins/module_utils/velmar_record.py"}, names)
        self.assertEqual((manifest["collection_info"]["namespace"],
                          manifest["collection_info"]["name"]), ("tarven", "velmar"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
