#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: 2018 Tarven

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: velmar_upgrade
short_description: Upgrade Tarven Velmar firmware with velmar-upgrade
version_added: "2.0.1"
description:
  - Runs C(velmar-upgrade --json) on the managed host, which must be on the Velmars' network,
    and returns every device's result.
  - Devices holding the firmware are left alone (C(--skip-current)), so C(changed) is true only
    when a device was upgraded.
  - A real Velmar leaves its bootloader once it has verified and started the new application
    and then no longer answers. Re-runs are therefore idempotent through the site's record
    (I(report)), not through the device. Devices the record shows verified with this
    firmware's SHA-256 are reported unchanged without being contacted, unless I(force).
  - A device that does not answer the version request is reported as not in bootloader mode
    and is never upgraded; I(fail_on_not_in_bootloader) says whether that fails the task.
  - A device that failed (no response mid-upgrade, verification failed, interrupted, never
    started because a canary failed or I(max_failures) was reached) fails the task, naming its
    outcome and the step it failed at.
options:
  devices:
    description:
      - The Velmars to upgrade, each C(a.b.c.d) or C(a.b.c.d:PORT).
      - Exactly one of I(devices) and I(scan) is required.
    type: list
    elements: str
  scan:
    description:
      - Upgrade every bootloader that answers in this range (CIDR, at most a /16), as
        C(velmar-upgrade --scan CIDR) finds them.
      - Every address of the range is sent the scan's version request; the record keeps the
        devices it names from being upgraded again, and those of the range that did not answer
        are reported C(recorded), never asked (not even with I(force)).
    type: str
  port:
    description: UDP port of the bootloaders, for devices given without one and for I(scan).
    type: int
    default: 6234
  firmware:
    description:
      - Intel HEX release on the managed host (C(--hex)). Without it the release embedded in
        velmar-upgrade is used.
    type: path
  sha256:
    description:
      - Refuse the firmware unless its SHA-256 is this (64 hex digits), before anything is sent.
    type: str
  signature:
    description:
      - The I(firmware) file's detached signature on the managed host (C(--signature)), ECDSA
        P-256 over SHA-256 in DER, as C(openssl dgst -sha256 -sign) writes it.
      - Needed when I(public_key) is given, or when a key is configured on the managed host
        (C(VELMAR_PUBLIC_KEY), C(/etc/velmar/firmware-key.pem)); a file without it, or whose
        signature does not verify, is refused before anything is sent.
    type: path
  public_key:
    description:
      - The release key on the managed host (C(--public-key)), a PEM SubjectPublicKeyInfo;
        I(firmware) is refused unless I(signature) is this key's over it. Without it, the key
        configured on the managed host applies, if any.
    type: path
  jobs:
    description:
      - Upgrade at most this many Velmars at once (1 to 256; velmar-upgrade's default when unset).
    type: int
  canary:
    description:
      - Upgrade this many devices first and go on only if every one of them verified or was
        current (C(--canary)).
    type: int
  max_failures:
    description: Start no further device once this many have failed (C(--max-failures)).
    type: int
  checkpoint:
    description:
      - Compare the Velmar's CRC every this many program frames (C(--checkpoint));
        velmar-upgrade's default spacing when unset.
    type: int
  resume:
    description: Send each device only the frames it lacks, without erasing (C(--resume)).
    type: bool
    default: false
  plain:
    description: The plain flow, three tries 500 ms apart and no checkpoints (C(--plain)).
    type: bool
    default: false
  report:
    description:
      - The site's record on the managed host (C(--report)), a regular file; CSV, or JSON lines
        when the name ends in C(.jsonl) (in any case). Rows of this run are appended to it; one
        run at a time holds it, and a second task on the same record fails with
        velmar-upgrade's refusal.
      - Devices whose last row there is C(verified) (or C(current)) with this firmware's SHA-256
        are reported unchanged without being contacted.
      - Check mode makes every check of it the run makes (velmar-upgrade C(--dry-run) checks
        the folder, the header, the lock and a stopped rollout) and neither makes nor writes it.
    type: path
  force:
    description:
      - Contact every device even when the record shows it holding this firmware (a unit was
        replaced, or flashed by other means). Devices that answer holding it are still left alone.
    type: bool
    default: false
  fail_on_not_in_bootloader:
    description:
      - Fail the task when a device does not answer the version request.
      - When false, such a unit is only noted (a warning), and it counts as no failure for
        I(canary) and I(max_failures) either (C(--unanswered-ok)), so the rest are still upgraded.
    type: bool
    default: true
  restart_rollout:
    description:
      - Go on with a rollout that I(report) records as stopped for this firmware
        (C(--restart-rollout)).
      - A failed canary, or I(max_failures) reached, stops the rollout of that firmware's SHA-256
        for every later run (velmar-upgrade refuses the task, in check mode too) until this is
        given, once the cause is mended.
    type: bool
    default: false
  fail_on_record_error:
    description:
      - Fail the task when a row of I(report) could not be written (a full disk, say; see
        C(record_error)). The units upgraded are still listed in C(upgraded); the record lacks
        them, so the next run contacts them again. When false, it is a warning.
    type: bool
    default: true
  executable:
    description: The velmar-upgrade program on the managed host (a path, or a name on C(PATH)).
    type: path
    default: velmar-upgrade
notes:
  - Check mode runs the task's velmar-upgrade command with C(--dry-run), which makes every
    check the run makes (the parameters, the firmware, the record, a stopped rollout), then asks
    each device's CRC; nothing is erased, started or recorded. It fails where the run would be
    refused, and reports which devices would be upgraded.
  - The outcome C(not-started) means nothing was sent to that device.
requirements:
  - velmar-upgrade 2.0.1 or later on the managed host
author:
  - Tarven
"""

EXAMPLES = r"""
- name: Upgrade the bench units, keeping the site's record
  tarven.velmar.velmar_upgrade:
    devices:
      - 127.0.0.10
      - 127.0.0.11:7001
    report: /var/lib/velmar/upgrades.csv

- name: Roll a file release out to a subnet, two canaries first, stop after three failures
  tarven.velmar.velmar_upgrade:
    scan: 127.0.0.0/24
    firmware: /srv/velmar/release-2.0.1.hex
    sha256: 8c18c2deb6cb8ca4ed62712a60915d48f8e1ce376ce2e0c88c2f1628da968725
    canary: 2
    max_failures: 3
    checkpoint: 64
    report: /var/lib/velmar/upgrades.jsonl

- name: Only a release signed by the vendor's key
  tarven.velmar.velmar_upgrade:
    devices: "{{ velmar_devices }}"
    firmware: /srv/velmar/release-2.0.1.hex
    signature: /srv/velmar/release-2.0.1.hex.sig
    public_key: /etc/velmar/firmware-key.pem
    report: /var/lib/velmar/upgrades.csv

- name: Which units would change (nothing erased)
  tarven.velmar.velmar_upgrade:
    devices: "{{ velmar_devices }}"
    report: /var/lib/velmar/upgrades.csv
  check_mode: true
  register: plan

- name: Units that answer no version request are noted, not fatal
  tarven.velmar.velmar_upgrade:
    devices: "{{ velmar_devices }}"
    report: /var/lib/velmar/upgrades.csv
    fail_on_not_in_bootloader: false
"""

RETURN = r"""
devices:
  description:
    - Every device's result, in the order they ended. Contacted devices have velmar-upgrade's
      JSON document (C(outcome), C(failed_at), C(bootloader_version), C(firmware), C(seconds), ...).
    - Devices left alone because of the record have C(outcome) C(recorded), C(contacted) false
      and the record's row as C(recorded).
  returned: always
  type: list
  elements: dict
  sample:
    - {"address": "127.0.0.10", "port": 6234, "outcome": "verified", "failed_at": null}
    - {"address": "127.0.0.11", "port": 6234, "outcome": "recorded", "contacted": false}
upgraded:
  description: Devices verified by this run (C(address:port)).
  returned: always
  type: list
  elements: str
  sample: ["127.0.0.10:6234"]
would_upgrade:
  description:
    - In check mode, the devices that answered and do not hold the firmware (velmar-upgrade
      C(--dry-run)'s C(would-upgrade)).
  returned: always
  type: list
  elements: str
unchanged:
  description: Devices that hold the firmware (current, matching, or recorded so).
  returned: always
  type: list
  elements: str
not_in_bootloader:
  description: Devices that did not answer the version request; nothing was erased on them.
  returned: always
  type: list
  elements: str
failures:
  description:
    - Devices whose run failed, with their outcome, step, and what each is left with
      (C(left_with), velmar-upgrade's words).
  returned: always
  type: list
  elements: dict
  sample:
    - {"device": "127.0.0.31:6234", "outcome": "no-response", "failed_at": "programming",
       "cause": null, "left_with": "The Velmar's flash is erased and partly written."}
not_started:
  description:
    - Devices never started (a canary failed, I(max_failures) reached); nothing was sent to them.
  returned: always
  type: list
  elements: str
firmware:
  description:
    - The firmware as velmar-upgrade --info names it (version or file, and sha256), with
      C(signature) and C(signed_by), the fingerprint of the key that signed it (null when
      unsigned).
  returned: always
  type: dict
summary:
  description:
    - velmar-upgrade's summary line (devices, outcomes, seconds, exit_code), when it printed one.
  returned: when devices were contacted
  type: dict
cmd:
  description: The command run, as a list of arguments.
  returned: when devices were contacted
  type: list
  elements: str
exit_code:
  description:
    - velmar-upgrade's exit code (not C(rc), which Ansible would take for the task's failure
      when a device was only not in bootloader mode).
  returned: when devices were contacted
  type: int
record_error:
  description:
    - Why a row of I(report) could not be written (velmar-upgrade's exit 74 when every device
      verified); absent when every row was written.
  returned: when a row of the record could not be written
  type: str
stderr:
  description: velmar-upgrade's log lines and messages.
  returned: when devices were contacted
  type: str
"""

import ipaddress
import os

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.tarven.velmar.plugins.module_utils.velmar_record import (
    DEFAULT_PORT,
    RecordError,
    device_name,
    load_record,
    parse_device,
    parse_documents,
)

# Every device did what was asked, but a row of the record could not be written.
RECORD_LOST_EXIT = 74
SIGNAL_EXITS = {129: "the terminal was closed", 130: "interrupted", 143: "terminated"}
FAILED_EXITS = (1, 2)


class Upgrade:
    def __init__(self, module):
        self.module = module
        self.params = module.params
        self.executable = None
        self.warnings = []

    def fail(self, msg, **extra):
        self.module.fail_json(msg=msg, **extra)

    def validate(self):
        """What only the module reads: the devices' names, which key the record, and the files
        it hands on. velmar-upgrade judges the rest (port, scan, sha256, jobs, the rollout's
        numbers, the record and its stopped rollouts), in check mode too, and its refusal is
        the task's failure."""
        p = self.params
        devices = []
        seen = {}
        for index, text in enumerate(p["devices"] or []):
            try:
                key = parse_device(text, p["port"])
            except ValueError as error:
                self.fail("devices[%d]: %s" % (index, error))
            # One device must never get two upgrades at once; a repeat usually hides a typo.
            if key in seen:
                self.fail(
                    "devices[%d]: %s is devices[%d] again" % (index, device_name(*key), seen[key])
                )
            seen[key] = index
            devices.append(key)
        if p["devices"] is not None and not devices:
            self.fail("devices: the list is empty")
        if p["firmware"] is not None and not os.path.isfile(p["firmware"]):
            self.fail("firmware: no such file on the managed host: %s" % p["firmware"])
        for name in ("signature", "public_key"):
            if p[name] is None:
                continue
            # The embedded release was built in: only a file release is signed.
            if p["firmware"] is None:
                self.fail("%s: goes with firmware (a file release)" % name)
            if not os.path.isfile(p[name]):
                self.fail("%s: no such file on the managed host: %s" % (name, p[name]))
        self.executable = self.module.get_bin_path(p["executable"], required=False) \
            if os.sep not in p["executable"] else p["executable"]
        if not self.executable or not os.access(self.executable, os.X_OK):
            self.fail("executable: no velmar-upgrade program at %s" % p["executable"])
        return devices

    def firmware_args(self):
        args = []
        if self.params["firmware"] is not None:
            args += ["--hex", self.params["firmware"]]
        if self.params["sha256"] is not None:
            args += ["--sha256", self.params["sha256"]]
        if self.params["signature"] is not None:
            args += ["--signature", self.params["signature"]]
        if self.params["public_key"] is not None:
            args += ["--public-key", self.params["public_key"]]
        return args

    def run(self, args):
        argv = [self.executable] + args
        rc, out, err = self.module.run_command(argv, check_rc=False)
        try:
            documents = parse_documents(out)
        except ValueError:
            self.fail("velmar-upgrade wrote no JSON (exit %d)" % rc, cmd=argv, exit_code=rc,
                      stdout=out, stderr=err)
        if rc == 64:
            reason = next((d.get("reason") for d in documents if isinstance(d, dict)
                           and d.get("outcome") == "refused"), None)
            self.fail("velmar-upgrade refused: %s" % (reason or err.strip()), cmd=argv,
                      exit_code=rc, stderr=err)
        return argv, rc, documents, err

    def firmware_info(self):
        # --info takes the port and jobs too: velmar-upgrade judges them before any device is
        # asked, in check mode as well.
        p = self.params
        judged = ["--port", str(p["port"])] + (["--jobs", str(p["jobs"])] if p["jobs"] is not None
                                                else [])
        argv, rc, documents, err = self.run(["--info", "--json"] + judged + self.firmware_args())
        firmware = documents[0].get("firmware") if documents and rc == 0 else None
        if not isinstance(firmware, dict) or not firmware.get("sha256"):
            self.fail("velmar-upgrade --info named no firmware (exit %d)" % rc, cmd=argv,
                      exit_code=rc, stderr=err)
        return firmware

    def scan(self):
        p = self.params
        argv, rc, documents, err = self.run(["--scan", p["scan"], "--port", str(p["port"]),
                                             "--json", "--quiet"])
        if rc not in (0, 1) or not documents or "devices" not in documents[0]:
            self.fail("velmar-upgrade --scan %s failed (exit %d)" % (p["scan"], rc), cmd=argv,
                      exit_code=rc, stderr=err)
        return [(d["address"], p["port"]) for d in documents[0]["devices"]]

    def device_args(self, devices):
        args = []
        for address, port in devices:
            args += ["--address", device_name(address, port)]
        return args

    def upgrade_args(self):
        p = self.params
        args = ["--skip-current"]
        for name, option in (("jobs", "--jobs"), ("canary", "--canary"),
                             ("max_failures", "--max-failures"), ("checkpoint", "--checkpoint")):
            if p[name] is not None:
                args += [option, str(p[name])]
        if p["resume"]:
            args.append("--resume")
        if p["plain"]:
            args.append("--plain")
        if p["report"] is not None:
            args += ["--report", p["report"]]
        if p["restart_rollout"]:
            args.append("--restart-rollout")
        # A unit expected out of its bootloader is noted; it must not stop the rollout either.
        if not p["fail_on_not_in_bootloader"]:
            args.append("--unanswered-ok")
        return args

    def main(self):
        p = self.params
        devices = self.validate()
        firmware = self.firmware_info()
        sha256 = firmware["sha256"].lower()

        holdings = {}
        if p["report"] is not None:
            try:
                record = load_record(p["report"])
            except RecordError as error:
                self.fail(str(error))
            holdings = record.holdings
            self.warnings += record.warnings

        result = dict(changed=False, devices=[], upgraded=[], would_upgrade=[], unchanged=[],
                      not_in_bootloader=[], failures=[], not_started=[], firmware=firmware)

        def recorded(key):
            result["devices"].append(dict(address=key[0], port=key[1], outcome="recorded",
                                          contacted=False, recorded=holdings[key][1]))
            result["unchanged"].append(device_name(*key))

        if p["scan"] is not None:
            in_range = ipaddress.IPv4Network(p["scan"], strict=False)
            devices = self.scan()
            # Recorded units of the range that did not answer run their application: still
            # reported, as the range's units, and never asked again (not even with force).
            for key, (held, _) in sorted(holdings.items()):
                if (held == sha256 and key[1] == p["port"] and key not in devices
                        and ipaddress.IPv4Address(key[0]) in in_range):
                    recorded(key)

        to_contact = []
        for key in devices:
            held = holdings.get(key)
            if held is not None and held[0] == sha256 and not p["force"]:
                recorded(key)
            else:
                to_contact.append(key)

        if to_contact:
            # Check mode is the run's own command line with --dry-run: velmar-upgrade makes
            # every check the run would (the record's and the rollout's included), erases and
            # writes nothing, and its refusal is the task's as the run's would be.
            args = ["--json", "--quiet"] + self.firmware_args() + self.upgrade_args()
            if self.module.check_mode:
                args = ["--dry-run"] + args
            argv, rc, documents, err = self.run(args + self.device_args(to_contact))
            result.update(cmd=argv, exit_code=rc, stderr=err)
            self.collect(result, to_contact, documents, rc)

        result["changed"] = bool(result["upgraded"] or result["would_upgrade"])
        self.finish(result)

    def collect(self, result, asked, documents, rc):
        seen = set()
        for document in documents:
            if not isinstance(document, dict):
                continue
            if "summary" in document:
                result["summary"] = document["summary"]
                if document["summary"].get("record_error"):
                    result["record_error"] = document["summary"]["record_error"]
                continue
            if "outcome" not in document or "address" not in document:
                continue
            key = (document["address"], int(document.get("port") or DEFAULT_PORT))
            seen.add(key)
            result["devices"].append(document)
            name = device_name(*key)
            outcome = document["outcome"]
            if outcome == "verified":
                result["upgraded"].append(name)
            elif outcome == "current":
                result["unchanged"].append(name)
            elif outcome == "would-upgrade":
                result["would_upgrade"].append(name)
            elif outcome == "not-started":
                result["not_started"].append(name)
            elif (outcome == "no-response" and document.get("failed_at") == "version request"
                  and not document.get("cause")):
                # No bootloader answers there: a unit already running its application, or off.
                result["not_in_bootloader"].append(name)
            else:
                result["failures"].append(dict(device=name, outcome=outcome,
                                             failed_at=document.get("failed_at"),
                                             cause=document.get("cause"),
                                             left_with=document.get("left_with")))
        result["changed"] = bool(result["upgraded"] or result["would_upgrade"])
        missing = [device_name(*k) for k in asked if k not in seen]
        if missing:
            self.fail("velmar-upgrade gave no result for %s (exit %d)" % (", ".join(missing), rc),
                      **result)
        if rc in SIGNAL_EXITS:
            self.fail("velmar-upgrade stopped: %s (exit %d)" % (SIGNAL_EXITS[rc], rc), **result)
        if rc == RECORD_LOST_EXIT and not result.get("record_error"):
            result["record_error"] = "velmar-upgrade could not write it (exit %d)" % rc
        if rc not in (0, RECORD_LOST_EXIT) + FAILED_EXITS:
            self.fail("velmar-upgrade ended with exit %d" % rc, **result)

    def finish(self, result):
        # Each unit that was not upgraded, with what it is left with: some hold the firmware
        # already (out of their bootloader, unrecorded), so "did not get it" would say too much.
        problems = []
        for failure in result["failures"]:
            problems.append("%s: %s at %s%s%s" % (
                failure["device"], failure["outcome"], failure["failed_at"] or "end",
                " (%s)" % failure["cause"] if failure["cause"] else "",
                ": %s" % failure["left_with"].rstrip(".") if failure.get("left_with") else ""))
        if result["not_started"]:
            problems.append("%d never started, nothing sent to them, each left as it was: %s" % (
                len(result["not_started"]), ", ".join(result["not_started"])))
        not_in_bootloader = ["%s: not in bootloader mode (no answer to the version request): "
                             "left as it was, perhaps running this firmware unrecorded" % name
                             for name in result["not_in_bootloader"]]
        if self.params["fail_on_not_in_bootloader"]:
            problems += not_in_bootloader
        else:
            self.warnings += not_in_bootloader
        record_lost = []
        if result.get("record_error"):
            record_lost = ["the record %s lacks rows of this run (%s): the units it does not "
                           "name are contacted again by the next run"
                           % (self.params["report"], result["record_error"])]
            if not self.params["fail_on_record_error"]:
                self.warnings += record_lost
                record_lost = []
        for warning in self.warnings:
            self.module.warn(warning)
        if problems or record_lost:
            count = len(result["failures"]) + len(result["not_started"])
            if self.params["fail_on_not_in_bootloader"]:
                count += len(result["not_in_bootloader"])
            what = "could not be checked" if self.module.check_mode else "were not upgraded"
            said = ["%d of %d Velmars %s: %s" % (count, len(result["devices"]), what,
                                                 "; ".join(problems))] if problems else []
            self.fail("; ".join(said + record_lost), **result)
        self.module.exit_json(**result)


# Module-level so the documentation can be checked against it.
ARGUMENT_SPEC = dict(
    devices=dict(type="list", elements="str"),
    scan=dict(type="str"),
    port=dict(type="int", default=DEFAULT_PORT),
    firmware=dict(type="path"),
    sha256=dict(type="str"),
    signature=dict(type="path"),
    public_key=dict(type="path"),
    jobs=dict(type="int"),
    canary=dict(type="int"),
    max_failures=dict(type="int"),
    checkpoint=dict(type="int"),
    resume=dict(type="bool", default=False),
    plain=dict(type="bool", default=False),
    report=dict(type="path"),
    force=dict(type="bool", default=False),
    fail_on_not_in_bootloader=dict(type="bool", default=True),
    restart_rollout=dict(type="bool", default=False),
    fail_on_record_error=dict(type="bool", default=True),
    executable=dict(type="path", default="velmar-upgrade"),
)


def main():
    module = AnsibleModule(
        argument_spec=ARGUMENT_SPEC,
        required_one_of=[("devices", "scan")],
        mutually_exclusive=[("devices", "scan"), ("plain", "checkpoint"), ("plain", "resume")],
        supports_check_mode=True,
    )
    Upgrade(module).main()


if __name__ == "__main__":
    main()
