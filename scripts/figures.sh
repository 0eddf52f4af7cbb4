#!/usr/bin/env bash
# The sizes and counts the README and docs/ quote, measured from the build that ships and
# written into the docs, so none can quote an older build (scripts/figures.py; its record is
# docs/figures.json, and the test doc_figures fails when a document quotes another figure):
#   the Debian package: made here by scripts/package.sh deb (size, installed size, lintian)
#   the Windows programs, zip and installer, the test counts under wine, the upgrades and the
#   keyboard run: from the last scripts/windows.sh (its build/windows/summary.txt); with
#   --windows that run is made first (about 8 minutes)
# The pictures are scripts/pictures.sh's. Usage: scripts/figures.sh [--windows]
set -euo pipefail
cd "$(dirname "$0")/.."

say() { printf 'figures.sh: %s\n' "$*"; }

if [ "${1:-}" = --windows ]; then
  bash scripts/windows.sh
fi
mkdir -p build/packages
bash scripts/package.sh deb 2>&1 | tee build/packages/deb.log
python3 scripts/figures.py record deb
if [ -f build/windows/summary.txt ]; then
  python3 scripts/figures.py record windows
else
  say "no build/windows/summary.txt: the Windows figures are left as recorded" \
    "(scripts/figures.sh --windows)"
fi
python3 scripts/figures.py write
python3 scripts/figures.py check
git --no-pager diff --stat -- README.md docs/
