#!/usr/bin/env bash
# The EXAMPLES of a manual page, typed as a reader types them: one after the other, in one
# shell, in an empty folder, each of them must succeed. Runs in a network namespace of its own
# with only loopback (the examples use the default port, 6234, and scan a /24). Exits 77
# (skipped) where no namespace can be made.
#
# Usage: manpage_examples_test.sh PAGE.1.gz BINDIR...
set -uo pipefail

page=$1
shift
if [ "${VELMAR_EXAMPLES_INSIDE:-}" != 1 ]; then
  flag=-n
  [ "$(id -u)" -eq 0 ] || flag=-rn
  unshare "$flag" true 2>/dev/null || { echo "SKIPPED: no network namespace"; exit 77; }
  VELMAR_EXAMPLES_INSIDE=1 exec unshare "$flag" bash "$0" "$page" "$@"
fi
ip link set lo up || { echo "SKIPPED: loopback cannot be brought up"; exit 77; }

for dir in "$@"; do PATH=$(realpath "$dir"):$PATH; done
export PATH
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The commands of the page's EXAMPLES as man shows them: the lines of its no-fill blocks.
zcat "$page" | LC_ALL=C MANWIDTH=250 man --local-file --pager=cat - 2>/dev/null |
  sed -n '/^EXAMPLES/,/^[A-Z]/p' | grep -E '^ {7}(velmar-|echo |printf |kill )' |
  sed 's/^ *//' >"$work/examples.sh"
[ -s "$work/examples.sh" ] || { echo "FAILED: no examples found in $page"; exit 1; }

failures=0
{
  echo 'set -u'
  echo 'step() { local rc; "$@"; rc=$?; echo "exit $rc: $*"; [ "$rc" -eq 0 ] || failures=$((failures + 1)); }'
  echo 'failures=0'
  while IFS= read -r line; do
    case $line in
      # The time a reader takes to type the next command: a program started or stopped in
      # the background has bound or let go of its port by then.
      *' &') printf '%s\nsleep 0.5\n' "$line" ;;
      kill*) printf 'step eval %q\nsleep 0.5\n' "$line" ;;
      *) printf 'step eval %q\n' "$line" ;;
    esac
  done <"$work/examples.sh"
  echo 'wait'
  echo 'exit $failures'
} >"$work/run.sh"
echo "examples of $(basename "$page"):"
sed 's/^/  /' "$work/examples.sh"
(cd "$work" && timeout 120 bash run.sh) >"$work/out.log" 2>&1
rc=$?
grep '^exit ' "$work/out.log" | sed 's/^/  /'
if [ "$rc" -ne 0 ]; then
  echo "FAILED: $rc example(s) failed (or the time ran out); their output:"
  sed 's/^/    /' "$work/out.log" | tail -60
  exit 1
fi
echo "every example ran as written"
