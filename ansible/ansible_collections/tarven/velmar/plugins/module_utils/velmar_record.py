# -*- coding: utf-8 -*-
# Copyright: 2018 Tarven
"""The site's record of earlier upgrades (velmar-upgrade --report) and velmar-upgrade's JSON.

A real Velmar leaves its bootloader once it has verified and started its new application, so
a second run cannot ask it what it holds: the record is what tells a re-run to leave it alone.
"""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import collections
import csv
import ipaddress
import json
import os
import re

DEFAULT_PORT = 6234

# Outcomes after which the device holds the firmware named in the row.
HOLDS_FIRMWARE = frozenset(("verified", "current"))
# Steps at which a run ends having changed nothing on the device: its earlier row still holds.
UNCHANGED_STEPS = frozenset(("idle", "version request"))
REQUIRED_COLUMNS = ("address", "port", "outcome", "failed_at", "sha256")
# A row about a firmware's rollout rather than a device: stopped by a canary or --max-failures,
# and started again by an operator. It names no address.
ROLLOUT_OUTCOMES = frozenset(("rollout-stopped", "rollout-restarted"))
# The columns a JSON-lines row holds as text (or null), and the one that is a number.
TEXT_COLUMNS = ("address", "outcome", "failed_at", "sha256")

Record = collections.namedtuple("Record", "holdings warnings stopped")


class RecordError(Exception):
    pass


def parse_device(text, default_port=DEFAULT_PORT):
    """'a.b.c.d' or 'a.b.c.d:PORT' -> ('a.b.c.d', port); ValueError names what is wrong."""
    if not isinstance(text, str):
        raise ValueError("%r: not an address" % (text,))
    host, sep, port_text = text.strip().partition(":")
    try:
        address = ipaddress.IPv4Address(host)
    except ValueError:
        raise ValueError("%r: not an IPv4 address (a.b.c.d or a.b.c.d:PORT)" % text)
    port = default_port
    if sep:
        # ASCII digits only: int() would read other scripts' digits ("٣") as a port.
        if not re.fullmatch(r"[0-9]{1,5}", port_text) or not 1 <= int(port_text) <= 65535:
            raise ValueError("%r: the port is not a number from 1 to 65535" % text)
        port = int(port_text)
    return str(address), port


def device_name(address, port):
    return "%s:%d" % (address, port)


def _changes_nothing(row):
    outcome = (row.get("outcome") or "").strip()
    failed_at = (row.get("failed_at") or "").strip()
    if outcome == "not-started":
        return True
    return failed_at in UNCHANGED_STEPS and outcome not in HOLDS_FIRMWARE


def is_json_lines(path):
    """velmar-upgrade writes JSON lines when the name ends in .jsonl, in any case."""
    return path.lower().endswith(".jsonl")


def _json_row(line):
    try:
        row = json.loads(line)
    except ValueError:
        return None
    if not isinstance(row, dict):
        return None
    # A field of another type (a hand edit, another program) makes the row no report row.
    if any(row.get(c) is not None and not isinstance(row.get(c), str) for c in TEXT_COLUMNS):
        return None
    port = row.get("port")
    if port is not None and (isinstance(port, bool) or not isinstance(port, int)):
        return None
    return row


def _rows(path):
    """Yields (line number, row dict) of a CSV report with its header, or of JSON lines.

    Each line is a row of its own: a row cut inside a quoted cell (a full disk, a crash) is
    passed over alone instead of swallowing the rows after it.
    """
    try:
        handle = open(path, "r", encoding="utf-8-sig", newline="")
    except OSError as error:
        raise RecordError("%s: %s" % (path, error.strerror or error))
    with handle:
        json_lines = is_json_lines(path)
        header = None
        for number, line in enumerate(handle, 1):
            if not line.strip():
                continue
            if json_lines:
                yield number, _json_row(line)
                continue
            text = line.rstrip("\r\n")
            cells = next(csv.reader([text]), [])
            if header is None:
                header = cells
                missing = [c for c in REQUIRED_COLUMNS if c not in header]
                if missing:
                    raise RecordError("%s: not a velmar-upgrade report (no column %s)"
                                      % (path, ", ".join(missing)))
                continue
            # An odd count of quotes is a quoted cell the line does not close.
            if text.count('"') % 2 or len(cells) != len(header):
                yield number, None
                continue
            yield number, dict(zip(header, cells))


def load_record(path):
    """The record as the module reads it: Record(holdings, warnings, stopped).

    holdings: the devices the record shows holding a firmware, {(address, port): (sha256,
    row)}. The last row of a device that says something about its flash decides; rows of runs
    that changed nothing on it (never started, no answer to the version request) are passed
    over, and a device's "upgrading" row (written before its erase) makes it hold nothing known.
    stopped: {sha256: row} of the firmwares whose rollout the record shows stopped.
    A missing file is an empty record; a name that is empty or no regular file is refused.
    """
    holdings = {}
    warnings = []
    rollouts = {}
    if path == "":
        raise RecordError("report: an empty name names no file")
    # The first run of a site has no record yet.
    if not os.path.lexists(path):
        return Record(holdings, warnings, {})
    # /dev/zero would be read until memory runs out, a FIFO wait for a writer.
    if not os.path.isfile(path):
        raise RecordError("%s: no regular file: the record must be a file that keeps it" % path)
    for number, row in _rows(path):
        if row is None:
            warnings.append("%s:%d: not a report row, passed over" % (path, number))
            continue
        outcome = (row.get("outcome") or "").strip()
        sha256 = (row.get("sha256") or "").strip().lower()
        if not (row.get("address") or "").strip() and outcome in ROLLOUT_OUTCOMES:
            if sha256:
                rollouts[sha256] = row
            continue
        try:
            address, port = parse_device(str(row.get("address", "")))
            port_text = str(row.get("port") if row.get("port") is not None else port)
            if not re.fullmatch(r"[0-9]{1,5}", port_text):
                raise ValueError(port_text)
            port = int(port_text)
        except (ValueError, TypeError):
            warnings.append("%s:%d: no device address, passed over" % (path, number))
            continue
        if _changes_nothing(row):
            continue
        key = (address, port)
        if outcome in HOLDS_FIRMWARE and sha256:
            holdings[key] = (sha256, row)
        else:
            holdings.pop(key, None)
    stopped = dict((sha, row) for sha, row in rollouts.items()
                   if (row.get("outcome") or "").strip() == "rollout-stopped")
    return Record(holdings, warnings, stopped)


def unit_states(path):
    """What the record says of each unit, for one view of a site: {(address, port): (state,
    row)}, the state one of "holds" (its last deciding row verified or current: the row's
    firmware), "upgrading" (its flash was being changed when the record ends: a run cut
    short), "failed" (its last run failed after touching it) and "never-reached" (no run
    changed anything on it: never started, or out of its bootloader)."""
    states = {}
    for _, row in _rows(path) if os.path.isfile(path) else ():
        if row is None or not (row.get("address") or "").strip():
            continue
        try:
            key = parse_device(str(row.get("address")))
            key = (key[0], int(row.get("port") or key[1]))
        except (ValueError, TypeError):
            continue
        outcome = (row.get("outcome") or "").strip()
        if _changes_nothing(row):
            states.setdefault(key, ("never-reached", row))
        elif outcome in HOLDS_FIRMWARE:
            states[key] = ("holds", row)
        elif outcome == "upgrading":
            states[key] = ("upgrading", row)
        else:
            states[key] = ("failed", row)
    return states


def read_record(path):
    """(holdings, warnings) of load_record."""
    record = load_record(path)
    return record.holdings, record.warnings


def parse_documents(text):
    """Every JSON document in velmar-upgrade's stdout: one pretty or compact, or one a line."""
    decoder = json.JSONDecoder()
    documents = []
    index = 0
    while True:
        while index < len(text) and text[index].isspace():
            index += 1
        if index >= len(text):
            return documents
        document, index = decoder.raw_decode(text, index)
        documents.append(document)
