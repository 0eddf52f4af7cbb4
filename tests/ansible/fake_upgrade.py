#!/usr/bin/env python3
"""Stands in for velmar-upgrade in the module's tests: logs its arguments as a JSON line to
$FAKE_UPGRADE_LOG and answers from the plan in $FAKE_UPGRADE_PLAN, a JSON object that maps the
first of --info, --scan, --verify, --dry-run found in the arguments (or "upgrade") to
{"rc": N, "stdout": S}.
"""
import json
import os
import sys

with open(os.environ["FAKE_UPGRADE_LOG"], "a") as log:
    log.write(json.dumps(sys.argv[1:]) + "\n")
with open(os.environ["FAKE_UPGRADE_PLAN"]) as handle:
    plan = json.load(handle)
mode = next((a for a in sys.argv[1:] if a in ("--info", "--scan", "--verify", "--dry-run")),
            "upgrade")
answer = plan[mode]
sys.stdout.write(answer["stdout"])
sys.exit(answer["rc"])
