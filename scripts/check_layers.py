#!/usr/bin/env python3
"""Fails when a library includes a header of a library above it.

The folders are layers: link <- image <- engine <- workflow <- upgrade <- (app, win32, tools). A header
from a higher layer, or from a sibling at the top, would tie the core to one front end. Within
velmar-upgrade the command line's parser and its modes are the top; and scripts enter the loopback-only
network namespace through scripts/loopback.sh alone. The windows and the workflow they share call
none of the engine's operations its header lists as the command line's additions.
"""
import pathlib
import re
import sys

LAYERS = {"link": 0, "image": 1, "engine": 2, "workflow": 3, "upgrade": 4, "app": 5, "win32": 5,
          "tools": 5}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z0-9_]+)/')

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")
wrong = []
for folder, level in LAYERS.items():
    for path in sorted((root / folder).rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match or match.group(1) not in LAYERS:
                continue
            target = match.group(1)
            if target != folder and LAYERS[target] >= level:
                wrong.append(f"{path.relative_to(root)}:{number}: includes {target}/ from {folder}/")

# The command line sits on top of the runner: CLI11 is read by the parser alone, and the parsed
# options only by the program's own steps (the parser, the files read after it, the modes and
# main), so the views, the scan and the report stay usable from tests and tools.
CLI11 = re.compile(r'^\s*#\s*include\s+<CLI/')
OPTIONS = re.compile(r'^\s*#\s*include\s+"tools/upgrade/(options|modes|prepared_run|firmware)\.h"')
PROGRAM = {"main.cpp", "options.cpp", "options.h", "firmware.cpp", "firmware.h", "prepared_run.cpp",
           "prepared_run.h", "modes.h", "info_mode.cpp", "scan_mode.cpp", "single_mode.cpp",
           "fleet_mode.cpp"}
for path in sorted((root / "tools" / "upgrade").glob("*")):
    if path.suffix not in (".h", ".cpp"):
        continue
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        if CLI11.match(line) and path.name != "options.cpp":
            wrong.append(f"{path.relative_to(root)}:{number}: CLI11 outside the parser")
        if OPTIONS.match(line) and path.name not in PROGRAM:
            wrong.append(f"{path.relative_to(root)}:{number}: the parsed options below the modes")

# The fleet's view only shows, and the report's view only records: neither reaches the other.
for name, other in (("fleet_console", "report_view"), ("report_view", "fleet_console")):
    for suffix in (".h", ".cpp"):
        path = root / "tools" / "upgrade" / (name + suffix)
        if not path.exists():
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            if f'"tools/upgrade/{other}.h"' in line:
                wrong.append(f"{path.relative_to(root)}:{number}: includes {other}.h")

# The window's engine is the command layer alone: the operations the engine's header lists as the
# command line's additions are never called from the windows or the workflow they share.
ENGINE_HEADER = root / "engine" / "loader_engine.h"
ADDITIONS_MARK = "---- The command line's additions"
header = ENGINE_HEADER.read_text(encoding="utf-8")
start = header.find(ADDITIONS_MARK)
end = header.find(" private:", start)
if start < 0 or end < 0:
    wrong.append(f"{ENGINE_HEADER.relative_to(root)}: no section of the command line's additions")
else:
    additions = set(re.findall(r"\b([A-Z][A-Za-z0-9]*)\(", header[start:end]))
    CALL = re.compile(r"\bengine_?\s*(?:\.|->)\s*(" + "|".join(sorted(additions)) + r")\s*\(")
    for folder in ("workflow", "app", "win32"):
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in (".h", ".cpp"):
                continue
            for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
                match = CALL.search(line)
                if match:
                    wrong.append(f"{path.relative_to(root)}:{number}: the window's side calls the "
                                 f"command line's {match.group(1)}")

# One way into the loopback-only network namespace: scripts/loopback.sh.
UNSHARE = re.compile(r"^[^#]*\bunshare\s+-")
for path in sorted((root / "scripts").glob("*.sh")) + [root / ".ci" / "run"]:
    if path.name == "loopback.sh" or not path.exists():
        continue
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        if UNSHARE.match(line):
            wrong.append(f"{path.relative_to(root)}:{number}: enters a namespace without loopback.sh")

for line in wrong:
    print(line)
sys.exit(1 if wrong else 0)
