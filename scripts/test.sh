#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite through ctest.
# Usage: scripts/test.sh [preset] [extra ctest args...]   (preset: default, asan, tsan)
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
shift || true

bash scripts/setup.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"

# The tests run in a network namespace that has only loopback, so nothing they do can
# reach a real network: a slip fails with "network unreachable" instead of sending.
bash scripts/loopback.sh ctest --preset "$preset" "$@"
