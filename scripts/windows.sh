#!/usr/bin/env bash
# Windows build of the core, velmar-upgrade.exe and velmar-sim.exe with mingw-w64, tested under
# wine on this machine:
#   1. checks the tools are installed,
#   2. builds hex2table (and the Linux programs) natively,
#   3. builds GoogleTest and the project for Windows,
#   4. runs the core's test programs under wine,
#   5. upgrades a simulator across platforms: Windows to Windows, Windows to Linux, Linux to
#      Windows,
# and prints a summary. Every datagram goes to 127.0.0.1, inside a network namespace of its own
# with only the loopback interface when unshare allows it.
#
# Usage: scripts/windows.sh        (JOBS=N to change the build's parallelism, default 2)
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
HOST_BUILD=$ROOT/build/windows-host  # the preset "windows" takes its hex2table from here
CROSS_BUILD=$ROOT/build/windows
TOOLCHAIN=$ROOT/cmake/mingw-w64.cmake
GTEST_BUILD=$CROSS_BUILD/googletest
GTEST_PREFIX=$GTEST_BUILD/install
LOGS=$CROSS_BUILD/wine-logs
JOBS=${JOBS:-2}

# The core's test programs. The few tests that need POSIX (running host programs, forking)
# are left out of their Windows builds; the host's own test run covers them.
WIN_TESTS=(tests/link/velmar_link_tests tests/image/velmar_image_tests tests/sim/velmar_sim_tests
  tests/engine/engine_tests tests/workflow/workflow_tests tests/e2e/e2e_tests)

export WINEPREFIX=$CROSS_BUILD/wineprefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # never offer to install mono or gecko
unset DISPLAY

step() { printf '\n== %s\n' "$*"; }
fail() {
  printf 'windows.sh: %s\n' "$*" >&2
  exit 1
}

find_wine() {
  command -v wine64 || { [ -x /usr/lib/wine/wine64 ] && echo /usr/lib/wine/wine64; } || true
}

check_setup() {
  step "Setup check"
  local missing=()
  command -v x86_64-w64-mingw32-g++-posix >/dev/null || missing+=(g++-mingw-w64-x86-64)
  [ -n "$(find_wine)" ] || missing+=(wine64)
  command -v cmake >/dev/null || missing+=(cmake)
  command -v ninja >/dev/null || missing+=(ninja-build)
  [ -f /usr/src/googletest/CMakeLists.txt ] || missing+=(googletest)
  [ -f /usr/include/CLI/CLI.hpp ] || missing+=(libcli11-dev)
  [ -f /usr/include/nlohmann/json.hpp ] || missing+=(nlohmann-json3-dev)
  command -v bc >/dev/null || missing+=(bc)
  if [ ${#missing[@]} -gt 0 ]; then
    fail "missing packages: apt-get install -y --no-install-recommends ${missing[*]}"
  fi
  echo "mingw-w64: $(x86_64-w64-mingw32-g++-posix -dumpversion), wine: $("$(find_wine)" --version)"
}

build_host() {
  step "Native build: hex2table, velmar-sim, velmar-upgrade ($HOST_BUILD)"
  cmake -S "$ROOT" -B "$HOST_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELMAR_GUI=OFF -DVELMAR_BENCH=OFF -DVELMAR_TESTS=OFF >/dev/null
  ninja -C "$HOST_BUILD" -j"$JOBS" hex2table velmar-sim velmar-upgrade
}

build_cross() {
  step "GoogleTest for Windows ($GTEST_BUILD)"
  if [ ! -f "$GTEST_PREFIX/lib/cmake/GTest/GTestConfig.cmake" ]; then
    cmake -S /usr/src/googletest -B "$GTEST_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_INSTALL_PREFIX="$GTEST_PREFIX" >/dev/null
    ninja -C "$GTEST_BUILD" -j"$JOBS" install >/dev/null
  fi
  echo "installed in $GTEST_PREFIX"

  step "Wine prefix ($WINEPREFIX)"
  # Made before the build: test discovery already runs the test programs under wine.
  [ -f "$WINEPREFIX/system.reg" ] || "$WINE" wineboot --init
  echo ready

  step "Cross build ($CROSS_BUILD)"
  (cd "$ROOT" && cmake --preset windows >/dev/null)
  local targets=(velmar-upgrade velmar-sim)
  for t in "${WIN_TESTS[@]}"; do targets+=("$(basename "$t")"); done
  ninja -C "$CROSS_BUILD" -j"$JOBS" "${targets[@]}"
  file "$CROSS_BUILD/tools/upgrade/velmar-upgrade.exe" "$CROSS_BUILD/tools/sim/velmar-sim.exe"
}

# ---- Everything below runs on the loopback interface only. ----

TESTS_RUN=0
TESTS_PASSED=0
TESTS_SKIPPED=0
TEST_LINES=()
UPGRADE_LINES=()
FAILURES=0

run_wine_tests() {
  step "Test programs under wine"
  mkdir -p "$LOGS"
  for t in "${WIN_TESTS[@]}"; do
    local name log start rc=0 ran passed skipped seconds
    name=$(basename "$t")
    log=$LOGS/$name.log
    start=$(date +%s.%N)
    "$WINE" "$CROSS_BUILD/$t.exe" --gtest_brief=1 >"$log" 2>&1 || rc=$?
    seconds=$(echo "$(date +%s.%N) - $start" | bc)
    ran=$(sed -n 's/^\[==========\] \([0-9]*\) tests\{0,1\} from .* ran\..*/\1/p' "$log" | tr -d '\r')
    passed=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\..*/\1/p' "$log" | tr -d '\r')
    skipped=$(sed -n 's/^\[  SKIPPED \] \([0-9]*\) tests\{0,1\}[.,].*/\1/p' "$log" | tr -d '\r')
    ran=${ran:-0}
    passed=${passed:-0}
    skipped=${skipped:-0}
    TESTS_RUN=$((TESTS_RUN + ran))
    TESTS_PASSED=$((TESTS_PASSED + passed))
    TESTS_SKIPPED=$((TESTS_SKIPPED + skipped))
    TEST_LINES+=("$(printf '%-18s %3d run, %3d passed, %d skipped, exit %d, %5.1f s' "$name" "$ran" "$passed" "$skipped" "$rc" "$seconds")")
    echo "${TEST_LINES[-1]}"
    if [ "$rc" -ne 0 ] || [ "$ran" -eq 0 ] || [ $((passed + skipped)) -ne "$ran" ]; then
      FAILURES=$((FAILURES + 1))
      grep -E '^\[  FAILED  \]|Failure|error' "$log" | head -20 || true
    fi
  done
}

# upgrade LABEL SIM-COMMAND... -- UPGRADE-COMMAND...
# Starts the simulator on a free port of 127.0.0.1, upgrades it, and checks both sides agree
# that the image was verified and the application started.
upgrade() {
  local label=$1
  shift
  local sim=() up=()
  while [ "$1" != "--" ]; do sim+=("$1"); shift; done
  shift
  up=("$@")
  local slug=${label//[^a-zA-Z]/_}
  local simLog=$LOGS/$slug.sim.log upLog=$LOGS/$slug.upgrade.log
  "${sim[@]}" --bind 127.0.0.1 --port 0 --quiet --exit-after-run >"$simLog" 2>&1 &
  local simPid=$! port=""
  for _ in $(seq 1 300); do
    port=$(sed -n 's/^velmar-sim listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$simLog" | tr -d '\r')
    [ -n "$port" ] && break
    kill -0 "$simPid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$port" ]; then
    kill "$simPid" 2>/dev/null || true
    UPGRADE_LINES+=("$(printf '%-40s FAILED: the simulator did not start' "$label")")
    FAILURES=$((FAILURES + 1))
    cat "$simLog"
    return
  fi
  local start rc=0 seconds simRc=0
  start=$(date +%s.%N)
  timeout 180 "${up[@]}" --address 127.0.0.1 --port "$port" --quiet --json >"$upLog" 2>&1 || rc=$?
  seconds=$(echo "$(date +%s.%N) - $start" | bc)
  # The simulator ends by itself once the application was started; give it a little while.
  for _ in $(seq 1 100); do kill -0 "$simPid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$simPid" 2>/dev/null; then kill "$simPid" 2>/dev/null || true; fi
  wait "$simPid" || simRc=$?
  if [ "$rc" -eq 0 ] && grep -q '"outcome":"verified"' "$upLog" &&
    grep -q 'application started: yes' "$simLog" && [ "$simRc" -eq 0 ]; then
    UPGRADE_LINES+=("$(printf '%-40s verified in %5.2f s' "$label" "$seconds")")
  else
    UPGRADE_LINES+=("$(printf '%-40s FAILED (upgrade exit %d, simulator exit %d)' "$label" "$rc" "$simRc")")
    FAILURES=$((FAILURES + 1))
    cat "$upLog" "$simLog"
  fi
  echo "${UPGRADE_LINES[-1]}"
}

run_upgrades() {
  step "End-to-end upgrades on 127.0.0.1"
  local simExe=$CROSS_BUILD/tools/sim/velmar-sim.exe upExe=$CROSS_BUILD/tools/upgrade/velmar-upgrade.exe
  local simLinux=$HOST_BUILD/tools/sim/velmar-sim upLinux=$HOST_BUILD/tools/upgrade/velmar-upgrade
  upgrade "upgrade.exe (wine) -> sim.exe (wine)" "$WINE" "$simExe" -- "$WINE" "$upExe"
  upgrade "upgrade.exe (wine) -> sim (Linux)" "$simLinux" -- "$WINE" "$upExe"
  upgrade "upgrade (Linux) -> sim.exe (wine)" "$WINE" "$simExe" -- "$upLinux"
}

loopback_phase() {
  ip link set lo up 2>/dev/null || true
  run_wine_tests
  run_upgrades
  step "Summary"
  printf 'tests under wine: %d run, %d passed, %d skipped\n' "$TESTS_RUN" "$TESTS_PASSED" "$TESTS_SKIPPED"
  [ "$TESTS_SKIPPED" -eq 0 ] || grep -h -A1 ': Skipped' "$LOGS"/*.log | tr -d '\r' | grep -v '^--$' | paste -d' ' - - | sed 's/^/  /' || true
  printf '  %s\n' "${TEST_LINES[@]}"
  printf 'end-to-end upgrades:\n'
  printf '  %s\n' "${UPGRADE_LINES[@]}"
  printf 'logs: %s\n' "$LOGS"
  [ "$FAILURES" -eq 0 ] || fail "$FAILURES check(s) failed"
  echo "all passed"
}

WINE=$(find_wine)
if [ "${1:-}" = "--loopback-phase" ]; then
  loopback_phase
  exit
fi

SECONDS=0
check_setup
build_host
build_cross
# The wine server of a prefix outlives its programs; stop it so the namespace's programs get a
# server of their own there.
"$(dirname "$WINE")/wineserver" -k 2>/dev/null && "$(dirname "$WINE")/wineserver" -w 2>/dev/null || true
if unshare -n true 2>/dev/null; then
  unshare -n bash "$0" --loopback-phase
else
  echo "(unshare -n not permitted here: running on the host's loopback interface)"
  bash "$0" --loopback-phase
fi
echo "windows.sh took ${SECONDS} s"
