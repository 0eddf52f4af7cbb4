#!/usr/bin/env bash
# The pictures the README and docs/ show, made again from this build, so none can show a window
# that the program no longer draws:
#   docs/main-window.png, docs/window-about.png   the Qt window at start-up, its About box
#   docs/window-upgrading.png, window-upgraded.png  the Qt window upgrading the simulator, done
#   docs/taskbar-icewm.png                         the program under icewm after an upgrade,
#                                                  driven by keys (tests/app/x_session_test.sh)
#   docs/win32-{startup,upgrading,done,about}.png  the Win32 window under wine, from the keyboard
#                                                  run of scripts/windows.sh; with --windows
#                                                  that run is made first, else its last
#                                                  pictures are taken if there are any
# Every picture is made on loopback only. Usage: scripts/pictures.sh [--windows]
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=$ROOT/build/default
SHOTS=$BUILD/screenshots
WIN_SHOTS=$ROOT/build/windows/screenshots

say() { printf 'pictures.sh: %s\n' "$*"; }
take() {  # take SOURCE DOCS-NAME
  [ -s "$1" ] || { say "FAILED: $1 was not made"; exit 1; }
  cp "$1" "docs/$2"
  say "docs/$2 <- ${1#"$ROOT"/} ($(file -b "$1" | cut -d, -f2 | tr -d ' '))"
}

cmake --preset default >/dev/null
cmake --build --preset default --target velmar_gui_screenshots velmar_gui_e2e_tests \
  Tarven_Velmar_2_0_1 velmar-sim
rm -rf "$SHOTS"
mkdir -p "$SHOTS"

QT_QPA_PLATFORM=offscreen "$BUILD/tests/app/velmar_gui_screenshots" "$SHOTS" >/dev/null
take "$SHOTS/main.png" main-window.png
take "$SHOTS/about.png" window-about.png

# The end-to-end test of a whole upgrade takes its pictures mid-stream and after the start.
bash scripts/loopback.sh env QT_QPA_PLATFORM=offscreen "$BUILD/tests/app/velmar_gui_e2e_tests" \
  --gtest_filter='*ConnectAndUpgradeLeaveTheReleaseInFlashAndStartTheApplication' --gtest_brief=1
take "$SHOTS/window-upgrading.png" window-upgrading.png
take "$SHOTS/window-upgraded.png" window-upgraded.png

# A network namespace of its own; exits 77 where Xvfb, icewm or xdotool is missing.
bash tests/app/x_session_test.sh "$BUILD/app/Tarven_Velmar_2_0_1" "$BUILD/tools/sim/velmar-sim" \
  "$SHOTS/x-session" >"$SHOTS/x-session.log" 2>&1 || {
  say "FAILED: the X session (tests/app/x_session_test.sh): $(tail -5 "$SHOTS/x-session.log")"
  exit 1
}
take "$SHOTS/x-session/6-upgraded.png" taskbar-icewm.png

if [ "${1:-}" = --windows ]; then
  bash scripts/windows.sh
fi
if [ -d "$WIN_SHOTS" ]; then
  # One line per picture: scripts/figures.py reads these lines for the pictures the docs may show.
  take "$WIN_SHOTS/win32-startup.png" win32-startup.png
  take "$WIN_SHOTS/win32-upgrading.png" win32-upgrading.png
  take "$WIN_SHOTS/win32-done.png" win32-done.png
  take "$WIN_SHOTS/win32-about.png" win32-about.png
else
  say "no $WIN_SHOTS: the Win32 pictures are left as they are (scripts/pictures.sh --windows)"
fi
