# -*- coding: utf-8 -*-
# Copyright: 2018 Tarven
"""The site's record of earlier upgrades (velmar-upgrade --report) and velmar-upgrade's JSON.

A real Velmar leaves its bootloader once it has verified and started its new application, so
a second run cannot ask it what it holds: the record is what tells a re-run to leave it alone.
"""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import csv
import ipaddress
import json
import os

DEFAULT_PORT = 6234

# Outcomes after which the device holds the firmware named in the row.
HOLDS_FIRMWARE = frozenset(("verified", "current"))
# Steps at which a run ends having changed nothing on the device: its earlier row still holds.
UNCHANGED_STEPS = frozenset(("idle", "version request"))
REQUIRED_COLUMNS = ("address", "port", "outcome", "failed_at", "sha256")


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
        if not port_text.isdigit() or not 1 <= int(port_text) <= 65535:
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


def _rows(path):
    """Yields (line number, row dict) of a CSV report with its header, or of JSON lines."""
    try:
        handle = open(path, "r", encoding="utf-8-sig", newline="")
    except OSError as error:
        raise RecordError("%s: %s" % (path, error.strerror or error))
    with handle:
        if path.endswith(".jsonl"):
            for number, line in enumerate(handle, 1):
                if not line.strip():
                    continue
                try:
                    row = json.loads(line)
                except ValueError:
                    yield number, None
                    continue
                yield number, row if isinstance(row, dict) else None
            return
        reader = csv.DictReader(handle)
        if reader.fieldnames is None:
            return
        missing = [c for c in REQUIRED_COLUMNS if c not in reader.fieldnames]
        if missing:
            raise RecordError(
                "%s: not a velmar-upgrade report (no column %s)" % (path, ", ".join(missing))
            )
        for row in reader:
            # A row cut short (fields missing) reads as None in the missing columns.
            yield reader.line_num, row if None not in row.values() and None not in row else None


def read_record(path):
    """The devices the record shows holding a firmware: {(address, port): (sha256, row)}.

    The last row of a device that says something about its flash decides; rows of runs that
    changed nothing on it (never started, no answer to the version request) are passed over.
    Returns (holdings, warnings); a missing file is an empty record.
    """
    holdings = {}
    warnings = []
    # The first run of a site has no record yet.
    if not os.path.exists(path):
        return holdings, warnings
    for number, row in _rows(path):
        if row is None:
            warnings.append("%s:%d: not a report row, passed over" % (path, number))
            continue
        try:
            address, port = parse_device(str(row.get("address", "")))
            port = int(row.get("port") or port)
        except (ValueError, TypeError):
            warnings.append("%s:%d: no device address, passed over" % (path, number))
            continue
        if _changes_nothing(row):
            continue
        key = (address, port)
        sha256 = (row.get("sha256") or "").strip().lower()
        if (row.get("outcome") or "").strip() in HOLDS_FIRMWARE and sha256:
            holdings[key] = (sha256, row)
        else:
            holdings.pop(key, None)
    return holdings, warnings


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
