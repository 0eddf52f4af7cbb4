#!/usr/bin/env python3
"""The sizes and counts the README and docs/ quote about the build that ships, kept in one
record (docs/figures.json) and written into the docs from it, so that no document quotes a
figure of an older build.

  figures.py record deb       measure the Debian package in build/packages (its lintian
                              report from build/packages/deb.log) into the record
  figures.py record windows   measure the Windows programs, zip and installer and the last
                              scripts/windows.sh summary (build/windows/summary.txt)
  figures.py write            rewrite every quoted figure in the docs from the record
  figures.py check            exit 1 naming each quoted figure that differs from what `write`
                              would put there, each picture the docs show that
                              scripts/pictures.sh does not make, and a record that is not whole
  figures.py check-deb BUILD  exit 1 when the package CPack makes from BUILD now (a few
                              seconds, no lintian) is not the size the docs round it to

scripts/figures.sh runs the builds, then `record` and `write`. ROOT (default: the checkout this
script is in) may be given after the command, as the tests do.
"""
import datetime
import glob
import json
import os
import re
import subprocess
import sys
import tempfile

NAME = "velmar-upgrade-utility"
VERSION = "2.0.1"
RECORD = "docs/figures.json"
BLOCK_END = "<!-- /figures -->"


def block_start(name):
    return f"<!-- figures: {name} (scripts/figures.py writes this part) -->"


# ---- measuring -------------------------------------------------------------------------------


def now_and_commit(root):
    utc = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    commit = subprocess.run(["git", "-C", root, "rev-parse", "--short", "HEAD"],
                            capture_output=True, text=True).stdout.strip() or "unknown"
    # The docs this script rewrites do not make the build another one.
    changed = subprocess.run(["git", "-C", root, "status", "--porcelain", "--", ".", ":!docs",
                              ":!README.md"], capture_output=True, text=True).stdout.strip()
    return utc, commit + ("-dirty" if changed else "")


def one_file(pattern):
    found = sorted(glob.glob(pattern))
    if not found:
        sys.exit(f"figures.py: no {pattern}: build it first (scripts/figures.sh)")
    return found[0]


def measure_deb(root):
    packages = os.path.join(root, "build/packages")
    deb = one_file(os.path.join(packages, f"{NAME}_{VERSION}_*.deb"))
    installed = subprocess.run(["dpkg-deb", "-f", deb, "Installed-Size"], check=True,
                               capture_output=True, text=True).stdout.strip()
    log_path = os.path.join(packages, "deb.log")
    if not os.path.exists(log_path):
        sys.exit(f"figures.py: no {log_path}: scripts/figures.sh keeps package.sh deb's output there")
    with open(log_path) as f:
        log = f.read()
    counts = re.search(r"lintian: (\d+) errors, (\d+) warnings, (\d+) notes", log)
    if not counts:
        sys.exit(f"figures.py: {log_path} holds no lintian line")
    kinds = set(re.findall(r"^\s+[IP]: \S+: (\S+)", log, re.M))
    utc, commit = now_and_commit(root)
    return {"measured": utc, "commit": commit, "bytes": os.path.getsize(deb),
            "installed_kib": int(installed),
            "lintian": {"errors": int(counts[1]), "warnings": int(counts[2]),
                        "notes": int(counts[3]), "note_kinds": len(kinds)}}


def package_of(build):
    """The Debian package CPack makes from `build` now, in a folder of its own: bytes and
    installed KiB."""
    with tempfile.TemporaryDirectory() as out:
        made = subprocess.run(["cpack", "--config", os.path.join(build, "CPackConfig.cmake"), "-G",
                               "DEB", "-B", out], capture_output=True, text=True)
        if made.returncode != 0:
            sys.exit(f"figures.py: cpack failed:\n{made.stdout}{made.stderr}")
        deb = one_file(os.path.join(out, f"{NAME}_{VERSION}_*.deb"))
        installed = subprocess.run(["dpkg-deb", "-f", deb, "Installed-Size"], check=True,
                                   capture_output=True, text=True).stdout.strip()
        return {"bytes": os.path.getsize(deb), "installed_kib": int(installed)}


def parse_summary(text):
    """The figures of scripts/windows.sh's summary: its test programs and why tests were
    skipped, its upgrades, the installer's checks, the keyboard run, and how long it took."""
    tests, skipped, upgrades, keys = [], {}, [], {}
    installer = {"passed": 0, "failed": 0}
    section = None
    seconds = None
    for line in text.splitlines():
        line = line.rstrip("\r")
        if line.startswith("tests under wine:"):
            section = "tests"
        elif line == "end-to-end upgrades:":
            section = "upgrades"
        elif line.startswith("the installer"):
            section = "installer"
        elif line.startswith("the window used with the keyboard"):
            section = "keys"
        elif not line.startswith("  "):
            section = None
        m = re.match(r"windows\.sh took (\d+) s", line)
        if m:
            seconds = int(m[1])
        if section is None or not line.startswith("  "):
            continue
        item = line.strip()
        if section == "tests":
            m = re.match(r"(\S+)\s+(\d+) run,\s+(\d+) passed, (\d+) skipped, exit (\d+),\s+([\d.]+) s$",
                         item)
            if m:
                tests.append({"program": m[1], "run": int(m[2]), "passed": int(m[3]),
                              "skipped": int(m[4]), "exit": int(m[5]), "seconds": float(m[6])})
            m = re.match(r"\S+:\d+: Skipped (.*)$", item)
            if m:
                skipped[m[1]] = skipped.get(m[1], 0) + 1
        elif section == "upgrades":
            m = re.match(r"(.*?)\s+((?:verified|FAILED|names|\d+ of \d+ refused).*)$", item)
            if m:
                upgrades.append({"what": m[1], "result": re.sub(r"\s+", " ", m[2])})
        elif section == "installer":
            if item.startswith("ok:"):
                installer["passed"] += 1
            elif item.startswith("FAILED"):
                installer["failed"] += 1
        elif section == "keys":
            m = re.search(r"the window is up ([\d.]+) s", item)
            if m:
                keys["window_up_seconds"] = float(m[1])
            m = re.search(r"the application started ([\d.]+) s after Space", item)
            if m:
                keys["started_after_space_seconds"] = float(m[1])
    return {"tests": tests, "skipped": skipped, "upgrades": upgrades, "installer": installer,
            "seconds": seconds, **keys}


def measure_windows(root):
    build = os.path.join(root, "build/windows")
    summary_path = os.path.join(build, "summary.txt")
    if not os.path.exists(summary_path):
        sys.exit(f"figures.py: no {summary_path}: run scripts/windows.sh first")
    with open(summary_path) as f:
        summary = parse_summary(f.read())
    if "all passed" not in open(summary_path).read():
        sys.exit(f"figures.py: the last scripts/windows.sh did not pass ({summary_path})")
    packages = os.path.join(root, "build/packages")
    utc, commit = now_and_commit(root)
    return {"measured": utc, "commit": commit,
            "window_exe": os.path.getsize(os.path.join(build, "win32/Tarven_Velmar_2_0_1.exe")),
            "upgrade_exe": os.path.getsize(os.path.join(build, "tools/upgrade/velmar-upgrade.exe")),
            "sim_exe": os.path.getsize(os.path.join(build, "tools/sim/velmar-sim.exe")),
            "zip": os.path.getsize(one_file(os.path.join(packages, f"{NAME}-{VERSION}-windows-x64.zip"))),
            "msi": os.path.getsize(one_file(os.path.join(packages, f"{NAME}-{VERSION}-windows-x64.msi"))),
            **summary}


# ---- what the docs say -----------------------------------------------------------------------


def commas(n):
    return f"{n:,}"


def megabytes(n, decimals=1):
    return f"{n / 1e6:.{decimals}f}"


def rounded_deb(deb):
    """The package's size as the docs round it, MB and installed MiB: these do not move with
    each build's timestamps, only when the package grows or shrinks."""
    return megabytes(deb["bytes"], 2), f"{deb['installed_kib'] / 1024:.1f}"


def seconds(s):
    return f"{s:.1f}"


# Each inline figure: the document, a pattern whose groups are the figures, and what the
# record says they are. A pattern must match its document exactly once.
INLINE = [
    ("README.md", r"It is one self-contained file \(([\d.]+) MB;",
     lambda r: [megabytes(r["windows"]["window_exe"])]),
    ("docs/WINDOWS.md", r"`build/windows/win32/Tarven_Velmar_2_0_1\.exe`, ([\d,]+) bytes",
     lambda r: [commas(r["windows"]["window_exe"])]),
    ("docs/WINDOWS.md", r"`velmar-upgrade\.exe` ([\d,]+) bytes and `velmar-sim\.exe` ([\d,]+) bytes",
     lambda r: [commas(r["windows"]["upgrade_exe"]), commas(r["windows"]["sim_exe"])]),
    ("docs/WINDOWS.md", r"the zip ([\d,]+) bytes instead of", lambda r: [commas(r["windows"]["zip"])]),
    ("docs/WINDOWS.md", r"\| start-up under wine \| the window is up ([\d.]+) s after",
     lambda r: [seconds(r["windows"]["window_up_seconds"])]),
    ("docs/WINDOWS.md", r"\| upgrade under wine \| the application started ([\d.]+) s after Space",
     lambda r: [seconds(r["windows"]["started_after_space_seconds"])]),
    ("docs/PACKAGING.md",
     r"\| package \| about ([\d.]+) MB \(xz; ([\d,]+) bytes when measured, with libcrypto's "
     r"signature check\); installed about ([\d.]+) MiB \((\d+) KiB\)",
     lambda r: [rounded_deb(r["deb"])[0], commas(r["deb"]["bytes"]), rounded_deb(r["deb"])[1],
                str(r["deb"]["installed_kib"])]),
    ("docs/PACKAGING.md", r"\*\*(\d+) errors, (\d+) warnings\*\*, (\d+) notes of (\d+) kinds",
     lambda r: [str(r["deb"]["lintian"][k]) for k in ("errors", "warnings", "notes", "note_kinds")]),
    ("docs/PACKAGING.md", r"\| size \| ([\d,]+) bytes \|", lambda r: [commas(r["windows"]["msi"])]),
    ("docs/PACKAGING.md", r"stripped: ([\d,]+) bytes of zip", lambda r: [commas(r["windows"]["zip"])]),
]


def window_program(test):
    return test["program"] == "velmar_win32_tests"


def skip_reasons(w):
    return "; ".join(f"{n} {why}" for why, n in sorted(w["skipped"].items(), key=lambda i: -i[1]))


def readme_wine_run(r):
    w = r["windows"]
    run = sum(t["run"] for t in w["tests"])
    passed = sum(t["passed"] for t in w["tests"])
    skipped = sum(t["skipped"] for t in w["tests"])
    window = sum(t["run"] for t in w["tests"] if window_program(t))
    times = [float(m[1]) for u in w["upgrades"] for m in [re.match(r"verified in ([\d.]+) s", u["result"])] if m]
    verified = (f"{len(times)} upgrades on 127.0.0.1 verified in {min(times):.1f} to {max(times):.1f} s"
                if times else "no upgrade verified")
    return (f"Last run of `scripts/windows.sh` ({w['measured']}, {w['commit']}, {w['seconds']} s): "
            f"{run} tests under wine, {passed} passed and {skipped} skipped (docs/WINDOWS.md says "
            f"why), {window} of them the window's; {verified} (Windows to Windows, to and from "
            f"Linux, two simulators at once, a signed release); the installer's "
            f"{w['installer']['passed']} checks passed; the window driven with keys was up "
            f"{seconds(w['window_up_seconds'])} s after wine was started, and the application "
            f"started {seconds(w['started_after_space_seconds'])} s after Space.")


def windows_last_run(r):
    w = r["windows"]
    lines = [f"Last run of `bash scripts/windows.sh` ({w['measured']}, {w['commit']}, "
             f"{w['seconds']} s):", "",
             "| test program under wine | run | passed | skipped | seconds |",
             "|---|---:|---:|---:|---:|"]
    for t in w["tests"]:
        name = t["program"] + (" (virtual display)" if window_program(t) else "")
        lines.append(f"| {name} | {t['run']} | {t['passed']} | {t['skipped']} | {seconds(t['seconds'])} |")
    lines += ["", wrap(f"Skipped under wine: {skip_reasons(w)}."), "",
              "| on 127.0.0.1 | result |", "|---|---|"]
    lines += [f"| {u['what']} | {u['result']} |" for u in w["upgrades"]]
    lines += ["", wrap(f"The installer (`scripts/msi_test.sh`): {w['installer']['passed']} checks "
                       f"passed, {w['installer']['failed']} failed; the window driven with keys: up "
                       f"{seconds(w['window_up_seconds'])} s after wine was started, the application "
                       f"started {seconds(w['started_after_space_seconds'])} s after Space.")]
    return "\n".join(lines)


def wrap(text, width=96):
    """The paragraph at the docs' width, so a rewritten figure leaves the lines as a person
    would write them."""
    out, line = [], ""
    for word in text.split():
        if line and len(line) + 1 + len(word) > width:
            out.append(line)
            line = word
        else:
            line = f"{line} {word}" if line else word
    return "\n".join(out + [line])


# Generated parts: the document, the part's name, what it holds.
BLOCKS = [
    ("README.md", "wine-run", lambda r: wrap(readme_wine_run(r))),
    ("docs/WINDOWS.md", "wine-run", windows_last_run),
]

RECORD_KEYS = {
    "deb": {"measured", "commit", "bytes", "installed_kib", "lintian"},
    "windows": {"measured", "commit", "window_exe", "upgrade_exe", "sim_exe", "zip", "msi", "tests",
                "skipped", "upgrades", "installer", "seconds", "window_up_seconds",
                "started_after_space_seconds"},
}


def record_faults(record):
    faults = []
    for part, keys in RECORD_KEYS.items():
        if part not in record:
            faults.append(f"{RECORD} has no {part!r}: scripts/figures.sh measures it")
            continue
        missing = keys - set(record[part])
        if missing:
            faults.append(f"{RECORD}: {part} lacks {', '.join(sorted(missing))}")
            continue
        if not re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d UTC", record[part]["measured"]):
            faults.append(f"{RECORD}: {part}.measured is not a UTC time: {record[part]['measured']!r}")
    if "windows" in record and not faults:
        w = record["windows"]
        for name in ("window_exe", "upgrade_exe", "sim_exe", "zip", "msi"):
            if not isinstance(w[name], int) or w[name] <= 0:
                faults.append(f"{RECORD}: windows.{name} is not a size in bytes: {w[name]!r}")
        if not w["tests"] or not any(window_program(t) for t in w["tests"]):
            faults.append(f"{RECORD}: windows.tests lacks the test programs or the window's")
        for t in w["tests"]:
            if t["passed"] + t["skipped"] != t["run"] or t["exit"] != 0:
                faults.append(f"{RECORD}: {t['program']} did not pass: {t}")
    return faults


def docs_pictures(root):
    """The pictures the README and docs/ show, as paths from the checkout."""
    shown = set()
    for doc in ["README.md"] + sorted(glob.glob(os.path.join(root, "docs/*.md"))):
        path = os.path.join(root, doc)
        folder = os.path.dirname(os.path.relpath(path, root))
        with open(path) as f:
            for link in re.findall(r"!\[[^\]]*\]\(([^)\s]+\.png)\)", f.read()):
                shown.add(os.path.normpath(os.path.join(folder, link)))
    return shown


def pictures_made(root):
    """The docs/ pictures scripts/pictures.sh writes: each a `take SOURCE NAME` line."""
    with open(os.path.join(root, "scripts/pictures.sh")) as f:
        return {"docs/" + name for name in re.findall(r"^\s*take \S+ ([\w.-]+\.png)\s*$", f.read(), re.M)}


def run(command, root):
    path = os.path.join(root, RECORD)
    record = {}
    if os.path.exists(path):
        with open(path) as f:
            record = json.load(f)
    if command in ("record deb", "record windows"):
        part = command.split()[1]
        record[part] = measure_deb(root) if part == "deb" else measure_windows(root)
        with open(path, "w") as f:
            json.dump(record, f, indent=1)
            f.write("\n")
        print(f"figures.py: {RECORD}: {part} measured ({record[part]['commit']})")
        return 0
    faults = record_faults(record)
    if faults:
        print("\n".join(faults))
        return 1
    texts = {}
    for doc in {d for d, *_ in INLINE} | {d for d, *_ in BLOCKS}:
        with open(os.path.join(root, doc)) as f:
            texts[doc] = f.read()
    for doc, pattern, values in INLINE:
        want = values(record)
        matches = list(re.finditer(pattern, texts[doc]))
        if len(matches) != 1:
            faults.append(f"{doc}: {len(matches)} places match /{pattern}/ instead of one")
            continue
        m = matches[0]
        have = list(m.groups())
        if have != want:
            faults.append(f"{doc}: quotes {', '.join(have)} where the build that ships has "
                          f"{', '.join(want)}")
            text = texts[doc]
            for i in reversed(range(len(want))):
                text = text[:m.start(i + 1)] + want[i] + text[m.end(i + 1):]
            texts[doc] = text
    for doc, name, render in BLOCKS:
        start = block_start(name)
        pattern = re.escape(start) + r"\n(.*?)\n" + re.escape(BLOCK_END)
        matches = list(re.finditer(pattern, texts[doc], re.S))
        if len(matches) != 1:
            faults.append(f"{doc}: {len(matches)} parts marked {start!r} instead of one")
            continue
        want = render(record)
        if matches[0][1] != want:
            faults.append(f"{doc}: the part {name!r} differs from the record's figures")
            m = matches[0]
            texts[doc] = texts[doc][:m.start(1)] + want + texts[doc][m.end(1):]
    if command == "write":
        for doc, text in texts.items():
            with open(os.path.join(root, doc)) as f:
                if f.read() == text:
                    continue
            with open(os.path.join(root, doc), "w") as f:
                f.write(text)
            print(f"figures.py: wrote {doc}")
        left = [f for f in faults if "quotes" not in f and "differs" not in f]
        print("\n".join(left)) if left else None
        return 1 if left else 0
    made = pictures_made(root)
    for picture in sorted(docs_pictures(root) - made):
        faults.append(f"{picture} is shown but scripts/pictures.sh does not make it")
    for picture in sorted(made):
        if not os.path.exists(os.path.join(root, picture)):
            faults.append(f"{picture}: scripts/pictures.sh makes it, but it is not in the checkout")
    if faults:
        print("\n".join(faults) + "\n(scripts/figures.sh measures the build and rewrites them)")
        return 1
    return 0


def check_deb(root, build):
    with open(os.path.join(root, RECORD)) as f:
        recorded = json.load(f)["deb"]
    now = package_of(build)
    if rounded_deb(now) == rounded_deb(recorded):
        return 0
    # The same build packed twice differs by a few KB (xz over the archive's times and order):
    # a figure recorded within 1 % of today's is still what the docs' "about" says.
    if (abs(now["bytes"] - recorded["bytes"]) <= recorded["bytes"] // 100 and
            abs(now["installed_kib"] - recorded["installed_kib"]) <= recorded["installed_kib"] // 100):
        return 0
    print(f"the package is now about {rounded_deb(now)[0]} MB, {rounded_deb(now)[1]} MiB installed "
          f"({now['bytes']} bytes, {now['installed_kib']} KiB); docs/PACKAGING.md says "
          f"{rounded_deb(recorded)[0]} MB, {rounded_deb(recorded)[1]} MiB: run scripts/figures.sh")
    return 1


def main(argv):
    words = argv[1:]
    if words[:1] == ["check-deb"] and len(words) >= 2:
        root = os.path.abspath(words[2]) if len(words) > 2 else os.path.abspath(
            os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
        return check_deb(root, os.path.abspath(words[1]))
    root = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    command = " ".join(words[:2]) if words[:1] == ["record"] else " ".join(words[:1])
    rest = words[2:] if words[:1] == ["record"] else words[1:]
    if rest:
        root = os.path.abspath(rest[0])
    if command not in ("record deb", "record windows", "write", "check"):
        print(__doc__, file=sys.stderr)
        return 64
    return run(command, root)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
