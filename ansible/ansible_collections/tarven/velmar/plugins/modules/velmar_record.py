#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: 2018 Tarven

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: velmar_record
short_description: Read the site's record of Velmar upgrades on an upgrade PC
version_added: "2.0.1"
description:
  - Reads the record that C(velmar-upgrade --report) (and M(tarven.velmar.velmar_upgrade)'s
    I(report)) keeps on the managed host and returns each unit's last state, in a form that
    adds up across hosts (see C(units)). Contacts no device and changes nothing.
options:
  path:
    description: The record on the managed host; CSV, or JSON lines when it ends in C(.jsonl).
    type: path
    required: true
  label:
    description: What each unit's C(line) starts with, usually C(inventory_hostname).
    type: str
notes:
  - Supports check mode; it only reads.
author:
  - Tarven
"""

EXAMPLES = r"""
- name: Read this upgrade PC's record
  tarven.velmar.velmar_record:
    path: /var/lib/velmar/upgrades.csv
    label: "{{ inventory_hostname }}"
  register: velmar_record

- name: The site's table, from every upgrade PC's record
  run_once: true
  ansible.builtin.debug:
    msg: "{{ ansible_play_hosts | map('extract', hostvars, ['velmar_record', 'units'])
             | flatten | sort(attribute='state') | map(attribute='line') | list }}"
"""

RETURN = r"""
units:
  description:
    - Every unit the record names, with C(state) C(holds) (its last deciding row verified or
      current; C(firmware) and C(sha256) say what it holds), C(upgrading) (a run was changing
      its flash when the record ends), C(failed) (its last run failed after touching it) or
      C(never-reached) (no run changed anything on it), the last row's C(outcome),
      C(failed_at) and C(end_utc), and C(line), one line of the site's table.
  returned: always
  type: list
  elements: dict
  sample:
    - {"label": "hall-a", "device": "127.0.1.10:6234", "state": "holds", "firmware": "2.0.1",
       "sha256": "8c18c2de...", "outcome": "verified", "failed_at": null,
       "end_utc": "2026-12-16T17:00:03.000Z",
       "line": "hall-a  127.0.1.10:6234  holds  2.0.1 8c18c2deb6cb"}
stopped_rollouts:
  description: The SHA-256 of each firmware whose rollout the record shows stopped.
  returned: always
  type: list
  elements: str
warnings_count:
  description: Rows passed over as no report rows (each also a warning).
  returned: always
  type: int
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.tarven.velmar.plugins.module_utils.velmar_record import (
    RecordError,
    device_name,
    load_record,
    unit_states,
)


def main():
    module = AnsibleModule(argument_spec=ARGUMENT_SPEC, supports_check_mode=True)
    path, label = module.params["path"], module.params["label"]
    try:
        record = load_record(path)
        states = unit_states(path)
    except RecordError as error:
        module.fail_json(msg=str(error))
    for warning in record.warnings:
        module.warn(warning)
    units = []
    for key in sorted(states, key=lambda k: (tuple(int(p) for p in k[0].split(".")), k[1])):
        state, row = states[key]
        sha256 = (row.get("sha256") or "").lower() or None
        firmware = row.get("firmware") or None
        if state == "holds":
            what = "%s %s" % (firmware, (sha256 or "")[:12])
        else:
            what = " at ".join(p for p in (row.get("outcome"), row.get("failed_at")) if p)
        device = device_name(*key)
        units.append(dict(label=label, device=device, state=state,
                          firmware=firmware if state == "holds" else None,
                          sha256=sha256 if state == "holds" else None,
                          outcome=row.get("outcome"), failed_at=row.get("failed_at") or None,
                          end_utc=row.get("end_utc") or None,
                          line="  ".join(p for p in (label, device, state, what) if p)))
    module.exit_json(changed=False, units=units, stopped_rollouts=sorted(record.stopped),
                     warnings_count=len(record.warnings))


ARGUMENT_SPEC = dict(
    path=dict(type="path", required=True),
    label=dict(type="str"),
)


if __name__ == "__main__":
    main()
