#!/usr/bin/env python3
"""Fails when a library includes a header of a library above it.

The folders are layers: link <- image <- engine <- workflow <- (app, win32, tools). A header
from a higher layer, or from a sibling at the top, would tie the core to one front end.
"""
import pathlib
import re
import sys

LAYERS = {"link": 0, "image": 1, "engine": 2, "workflow": 3, "app": 4, "win32": 4, "tools": 4}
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
for line in wrong:
    print(line)
sys.exit(1 if wrong else 0)
