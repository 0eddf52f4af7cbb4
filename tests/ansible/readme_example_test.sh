#!/usr/bin/env bash
# The README's Ansible example as a reader runs it: the block with the simulators and the
# playbook, taken from the README and run as written from the project's root. In namespaces
# of its own: only loopback, and an empty /var/lib/velmar (the example's record), so every run
# upgrades every simulated Velmar. Exits 77 (skipped) where that cannot be had.
#
# Usage: readme_example_test.sh SOURCE_DIR
set -uo pipefail

src=$1
skip() {
  echo "SKIPPED: $*"
  exit 77
}
if [ "${VELMAR_README_INSIDE:-}" != 1 ]; then
  command -v ansible-playbook >/dev/null || skip "no ansible-playbook (scripts/setup.sh installs it)"
  [ "$(id -u)" -eq 0 ] || skip "the example's record is under /var/lib: run as root"
  unshare -mn true 2>/dev/null || skip "no namespaces can be made here"
  mkdir -p /var/lib/velmar
  VELMAR_README_INSIDE=1 exec unshare -mn --propagation private bash "$0" "$@"
fi
ip link set lo up || skip "loopback cannot be brought up"
mount -t tmpfs tmpfs /var/lib/velmar || skip "no tmpfs for /var/lib/velmar"

cd "$src" || exit 1
block=$(mktemp)
out=$(mktemp)
trap 'rm -f "$block" "$out"' EXIT
# The README's sh block that starts simulators and runs the example playbook.
awk '/^```sh$/ { text = ""; inside = 1; next }
     /^```$/ { if (inside && text ~ /ansible-playbook -i ansible\/examples/ && text ~ /velmar-sim/)
                 printf "%s", text
               inside = 0; next }
     inside { text = text $0 "\n" }' README.md >"$block"
[ -s "$block" ] || { echo "FAILED: no such block in README.md"; exit 1; }
echo "the README's block:"
sed 's/^/  /' "$block"

# As typed into a shell, which stays open after the block: the stopped simulators' summaries
# come once they have ended.
timeout 180 bash -c 'source "$1"; rc=$?; wait; exit $rc' bash "$block" >"$out" 2>&1
rc=$?
failures=0
check() {
  local label=$1
  shift
  if "$@"; then echo "ok: $label"; else echo "FAILED: $label"; failures=$((failures + 1)); fi
}
check "the block exits 0 (it ended $rc)" test "$rc" -eq 0
recap=$(grep -E '^(hall-a|hall-b|bench) +: ' "$out")
check "the play recaps all three hosts, none failed" \
  test "$(grep -c 'failed=0 ' <<<"$recap")" -eq 3
check "hall-a's three Velmars started" grep -q 'application started on 3 of 3 devices' "$out"
check "hall-b's and the bench's two started" \
  test "$(grep -c 'application started on 2 of 2 devices' "$out")" -eq 2
check "the bench's Velmar on port 7001 started" grep -q 'application started: yes (1 run-app)' "$out"
if [ "$failures" -ne 0 ]; then
  sed 's/^/    /' "$out" | tail -80
  exit 1
fi
