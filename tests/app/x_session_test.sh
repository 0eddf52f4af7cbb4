#!/usr/bin/env bash
# The window as a person meets it: on an X server with a window manager (icewm), driven by real
# key events (xdotool), against the simulator on 127.0.0.1.
#   - 127.0.0.1 and Enter, the very first keys after start-up, connect to 127.0.0.1;
#   - Menu, then one Enter, opens the About box;
#   - Tab, Space starts an upgrade, and a second Space does not end it; Escape mid-upgrade asks
#     "Confirm Exit?", and Enter there answers No: the upgrade runs on to the start;
#   - Enter after the upgrade connects again (the default button, Connect);
#   - the About box and the exit question are dialogs transient for the window and ask to stay
#     off the task bar;
#   - Escape, then Enter on the question, ends the program.
# Runs in a network namespace of its own (the simulator needs the window's port, 6234, on
# 127.0.0.1, and nothing may leave the machine). Exits 77 (skipped) where Xvfb, icewm, xdotool
# or a namespace is not to be had. Leaves screenshots in OUTDIR.
#
# Usage: x_session_test.sh WINDOW SIMULATOR OUTDIR
set -uo pipefail

WINDOW=$1 SIM=$2 OUT=$3
skip() {
  echo "SKIPPED: $*"
  exit 77
}

if [ "${VELMAR_X_SESSION_INSIDE:-}" != 1 ]; then
  for tool in Xvfb icewm xdotool xprop import ip unshare; do
    command -v "$tool" >/dev/null || skip "$tool not found (scripts/setup.sh installs it)"
  done
  flag=-n
  [ "$(id -u)" -eq 0 ] || flag=-rn
  unshare "$flag" true 2>/dev/null || skip "no network namespace can be made here"
  VELMAR_X_SESSION_INSIDE=1 exec unshare "$flag" bash "$0" "$@"
fi

ip link set lo up || skip "loopback cannot be brought up"
mkdir -p "$OUT"
work=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
check() {
  local label=$1
  shift
  if "$@"; then echo "ok: $label"; else echo "FAILED: $label"; failures=$((failures + 1)); fi
}
# Polls a command until it succeeds; 1 if the time (tenths of a second) runs out.
wait_for() {
  local tenths=$1
  shift
  for _ in $(seq "$tenths"); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}
shot() { import -window root "$OUT/$1.png" 2>/dev/null; }

exec 5>"$work/display"
Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
wait_for 50 test -s "$work/display" || skip "Xvfb did not start: $(cat "$work/xvfb.log")"
export DISPLAY=:$(head -n 1 "$work/display")
export XDG_RUNTIME_DIR=$work

HOME=$work icewm >"$work/icewm.log" 2>&1 &
pids+=($!)
wait_for 50 xprop -root _NET_SUPPORTING_WM_CHECK || skip "icewm did not start"
# _NET_SUPPORTING_WM_CHECK is set before the task bar is drawn; give icewm its moment.
wait_for 50 xdotool search --class icewm

"$SIM" --bind 127.0.0.1 >"$work/sim.log" 2>&1 &
pids+=($!)
wait_for 50 grep -q listening "$work/sim.log" || {
  echo "FAILED: the simulator did not start: $(cat "$work/sim.log")"
  exit 1
}

"$WINDOW" >"$work/window.log" 2>&1 &
window_pid=$!
pids+=("$window_pid")
main=""
find_main() { main=$(xdotool search --onlyvisible --name '^Tarven Velmar Bootloader Utility' | head -n 1); [ -n "$main" ]; }
wait_for 100 find_main || {
  echo "FAILED: the window did not come up: $(cat "$work/window.log")"
  exit 1
}
wait_for 50 bash -c "[ \"\$(xdotool getactivewindow)\" = $main ]"
shot 1-start-up

# The very first keys: nothing selects, clicks or clears the field before them.
xdotool type --delay 40 127.0.0.1
xdotool key Return
check "127.0.0.1 and Enter at start-up connect to 127.0.0.1" \
  wait_for 50 grep -q 'GET_VERSION' "$work/sim.log"
shot 2-connected

# Transient for the main window, a dialog, and off the task bar.
owned_dialog() {
  local id=$1 props
  props=$(xprop -id "$id" WM_TRANSIENT_FOR _NET_WM_WINDOW_TYPE _NET_WM_STATE)
  echo "$props" | sed 's/^/    /'
  grep -q "WM_TRANSIENT_FOR(WINDOW): window id # $(printf '0x%x' "$main")\$" <<<"$props" &&
    grep -q '_NET_WM_WINDOW_TYPE(ATOM) = _NET_WM_WINDOW_TYPE_DIALOG' <<<"$props" &&
    grep -q '_NET_WM_STATE_SKIP_TASKBAR' <<<"$props"
}
about=""
find_about() { about=$(xdotool search --onlyvisible --name '^About ' | head -n 1); [ -n "$about" ]; }

xdotool key Menu
sleep 0.3
xdotool key Return
check "Menu, then one Enter, opens the About box" wait_for 30 find_about
shot 3-about
if [ -n "$about" ]; then
  check "the About box is an owned dialog off the task bar" owned_dialog "$about"
  xdotool key Escape
  wait_for 30 bash -c "! xdotool search --onlyvisible --name '^About '"
else
  xdotool key Escape # the menu, if it is still open
fi

question=""
find_question() { question=$(xdotool search --onlyvisible --name '^Exit$' | head -n 1); [ -n "$question" ]; }
no_question() { ! xdotool search --onlyvisible --name '^Exit$' >/dev/null; }

# Connect has the focus again: Tab to Upgrade, Space, then the stray keys of a person.
xdotool key Tab
sleep 0.2
xdotool key space
check "Tab, Space starts the upgrade" wait_for 50 grep -q ' ERASE ' "$work/sim.log"
wait_for 50 grep -q ' PROGRAM ' "$work/sim.log"
xdotool key space
sleep 0.2
xdotool key space
xdotool key Escape
check "Escape mid-upgrade asks \"Confirm Exit?\"" wait_for 30 find_question
shot 4-exit-question-mid-upgrade
xdotool key Return
check "Enter on the question mid-upgrade answers No" wait_for 30 no_question
check "the window stays" kill -0 "$window_pid"
sleep 0.3
shot 5-upgrading
check "after a second Space and the question the upgrade runs on to the start" \
  wait_for 200 grep -q ' RUN_APP ' "$work/sim.log"
sleep 1.5  # the window's stop of its worker, after the start
shot 6-upgraded
check "the simulator saw one erase" test "$(grep -c ' ERASE ' "$work/sim.log")" -eq 1

# The focus rests in the log; Enter presses the default button, Connect.
versions=$(grep -c ' GET_VERSION ' "$work/sim.log")
xdotool key Return
more_versions() { [ "$(grep -c ' GET_VERSION ' "$work/sim.log")" -gt "$versions" ]; }
check "Enter after the upgrade connects again" wait_for 50 more_versions
sleep 0.5

xdotool key Escape
check "Escape while connected asks \"Confirm Exit?\"" wait_for 30 find_question
shot 7-exit-question
if [ -n "$question" ]; then
  check "the exit question is an owned dialog off the task bar" owned_dialog "$question"
  xdotool key Return
  check "Enter on the question ends the program" \
    wait_for 100 bash -c "! kill -0 $window_pid 2>/dev/null"
fi

[ "$failures" -eq 0 ] || {
  echo "simulator:"
  sed 's/^/    /' "$work/sim.log"
  exit 1
}
