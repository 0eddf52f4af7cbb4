#!/usr/bin/env bash
# The main job on this machine: set up, build (the two command-line programs, and the window
# the README's next command starts), start the bootloader simulator on loopback, upgrade it
# with velmar-upgrade (log and progress on the terminal), stop the simulator, and exit with
# the upgrade's status.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset default >/dev/null
targets=(velmar-sim velmar-upgrade)
# The window needs Qt, which setup.sh installs; a build configured without it has no window.
if cmake --build --preset default --target help | grep -q '^Tarven_Velmar_2_0_1:'; then
  targets+=(Tarven_Velmar_2_0_1)
fi
cmake --build --preset default --target "${targets[@]}"

bin=build/default/tools
log=$(mktemp)
"$bin/sim/velmar-sim" --bind 127.0.0.1 --port 0 --quiet >"$log" 2>&1 &
sim=$!
trap 'kill $sim 2>/dev/null || true; wait $sim 2>/dev/null || true; rm -f "$log"' EXIT

# The simulator says where it listens once it is bound.
for _ in $(seq 100); do
  grep -q "listening on" "$log" && break
  sleep 0.05
done
port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$log")
[ -n "$port" ] || { echo "run: the simulator did not start"; cat "$log"; exit 1; }

status=0
"$bin/upgrade/velmar-upgrade" --address 127.0.0.1 --port "$port" "$@" || status=$?
kill -INT $sim 2>/dev/null || true
wait $sim 2>/dev/null || true
echo "--- simulator"
cat "$log"  # its summary wraps within 80 columns itself
exit $status
