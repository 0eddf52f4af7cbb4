#!/usr/bin/env bash
# Runs a command in a network namespace of its own whose only interface is loopback, up: nothing
# the command does can reach a real network, and a slip fails with "network unreachable"
# instead of sending. Root gets a plain new namespace (unshare -n); anyone else a user namespace
# around it (unshare -rn). Inside one already (VELMAR_IN_NAMESPACE=1), the command just runs.
# Usage: bash scripts/loopback.sh [--or-host] COMMAND [ARGS...]
#   --or-host: where no namespace may be made, run on the host's loopback instead, and say so.
set -euo pipefail
or_host=0
if [ "${1:-}" = --or-host ]; then
  or_host=1
  shift
fi
if [ $# -eq 0 ]; then
  echo "usage: $0 [--or-host] COMMAND [ARGS...]" >&2
  exit 64
fi
if [ "${VELMAR_IN_NAMESPACE:-}" = 1 ]; then exec "$@"; fi
if [ "$(id -u)" -eq 0 ]; then flags=-n; else flags=-rn; fi
if unshare "$flags" true 2>/dev/null; then
  exec unshare "$flags" env VELMAR_IN_NAMESPACE=1 sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
if [ "$or_host" = 1 ]; then
  echo "(no network namespace may be made here: running on the host's loopback interface)" >&2
  exec env VELMAR_IN_NAMESPACE=1 "$@"
fi
echo "$0: cannot make a network namespace here (unshare $flags)" >&2
exit 1
