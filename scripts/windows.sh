#!/usr/bin/env bash
# Windows build of the window Tarven_Velmar_2_0_1.exe, the core, velmar-upgrade.exe and
# velmar-sim.exe with mingw-w64, tested under wine on this machine:
#   1. checks the tools are installed,
#   2. builds hex2table (and the Linux programs) natively,
#   3. builds GoogleTest and the project for Windows,
#   4. checks the window's program imports only DLLs that Windows ships,
#   5. runs the core's test programs under wine, and the window's on a virtual X display,
#   6. upgrades a simulator across platforms: Windows to Windows, Windows to Linux, Linux to
#      Windows, and two Windows simulators at once from velmar-upgrade.exe,
#   7. uses the window as a person does, with xdotool's keys, against the Linux simulator, and
#      takes pictures of it,
#   8. upgrades with a signed release file from velmar-upgrade.exe, and checks every bad
#      signature or key is refused with nothing sent (CNG under wine),
#   9. installs the MSI (scripts/msi_test.sh): the installed programs run and upgrade, a later
#      MSI replaces it, and uninstalling leaves nothing behind,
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
  tests/engine/engine_tests tests/workflow/workflow_tests tests/upgrade/upgrade_tests
  tests/tools/tools_tests
  tests/e2e/e2e_tests
  tests/e2e/signature_tests)
# The window's test program makes windows: it runs on a virtual X display.
WINDOW_TESTS=tests/win32/velmar_win32_tests
WINDOW_EXE=$CROSS_BUILD/win32/Tarven_Velmar_2_0_1.exe
SHOTS=$CROSS_BUILD/screenshots
SUMMARY=$CROSS_BUILD/summary.txt
# The window's program may import these and nothing else: each ships with every Windows.
SYSTEM_DLLS="kernel32.dll user32.dll gdi32.dll comctl32.dll ws2_32.dll winmm.dll msvcrt.dll
  advapi32.dll"

export WINEPREFIX=$CROSS_BUILD/wineprefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # never offer to install mono or gecko
# Headless, but for the phase that runs on a virtual display of its own.
[ "${1:-}" = "--person-phase" ] || unset DISPLAY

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
  command -v xvfb-run >/dev/null || missing+=(xvfb)
  command -v xauth >/dev/null || missing+=(xauth)
  command -v xdotool >/dev/null || missing+=(xdotool)
  command -v import >/dev/null || missing+=(imagemagick)
  command -v srec_cat >/dev/null || missing+=(srecord)
  command -v openssl >/dev/null || missing+=(openssl)
  command -v wixl >/dev/null || missing+=(wixl)
  command -v msiinfo >/dev/null || missing+=(msitools)
  [ -f /usr/share/wine/fonts/tahoma.ttf ] || missing+=(fonts-wine)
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
  # Wine's own Tahoma stands in for "MS Shell Dlg" and Marlett draws the caption buttons; this
  # wine finds them only in the prefix's Fonts folder.
  local font
  for font in tahoma tahomabd marlett; do
    ln -sf "/usr/share/wine/fonts/$font.ttf" "$WINEPREFIX/drive_c/windows/Fonts/$font.ttf"
  done
  # Windows drawn by wine itself, caption included: there is no window manager on the virtual
  # display, and wine would wait for one on every window it closes.
  grep -q '"Managed"="N"' "$WINEPREFIX/user.reg" ||
    "$WINE" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null
  echo ready

  step "Cross build ($CROSS_BUILD)"
  (cd "$ROOT" && cmake --preset windows >/dev/null)
  local targets=(velmar-upgrade velmar-sim Tarven_Velmar_2_0_1 "$(basename "$WINDOW_TESTS")"
    velmar_win32_probe)
  for t in "${WIN_TESTS[@]}"; do targets+=("$(basename "$t")"); done
  ninja -C "$CROSS_BUILD" -j"$JOBS" "${targets[@]}"
  file "$WINDOW_EXE" "$CROSS_BUILD/tools/upgrade/velmar-upgrade.exe" \
    "$CROSS_BUILD/tools/sim/velmar-sim.exe"
}

# The window's program is one file a technician copies to a laptop: no DLL of ours or of the
# compiler's may be needed beside it.
check_imports() {
  step "Imports of $(basename "$WINDOW_EXE")"
  local dll wrong=0
  for dll in $(x86_64-w64-mingw32-objdump -p "$WINDOW_EXE" | sed -n 's/^[[:space:]]*DLL Name: //p' |
    tr 'A-Z' 'a-z' | sort -u); do
    if [[ " $(echo $SYSTEM_DLLS) " == *" $dll "* ]]; then
      echo "  $dll"
    else
      echo "  $dll: not a DLL that Windows ships"
      wrong=1
    fi
  done
  printf 'size: %d bytes\n' "$(stat -c %s "$WINDOW_EXE")"
  [ "$wrong" -eq 0 ] || fail "$(basename "$WINDOW_EXE") needs DLLs beside it"
}

# The zip a technician unpacks: made by package.sh, unpacked here, its command line run as is.
check_zip() {
  step "The Windows zip"
  bash "$ROOT/scripts/package.sh" zip
  local zip unpacked
  zip=$(ls "$ROOT"/build/packages/*-windows-x64.zip)
  unpacked=$(mktemp -d)
  unzip -q "$zip" -d "$unpacked"
  ls -l "$unpacked"/*/
  printf 'zip: %d bytes\n' "$(stat -c %s "$zip")"
  # What a technician copies carries no debug sections (they were most of its size).
  local exe debug=()
  for exe in "$unpacked"/*/*.exe; do
    x86_64-w64-mingw32-objdump -h "$exe" | grep -q ' \.debug_' && debug+=("$(basename "$exe")")
  done
  if [ ${#debug[@]} -ne 0 ]; then
    rm -rf "$unpacked"
    fail "the zip's ${debug[*]} carry debug sections"
  fi
  echo "no program in the zip carries debug sections"
  # --info needs no device: nothing is sent.
  if "$WINE" "$unpacked"/*/velmar-upgrade.exe --info | tr -d '\r' | grep -q '^image crc: 0x'; then
    echo "the unpacked velmar-upgrade.exe --info runs under wine"
  else
    rm -rf "$unpacked"
    fail "the unpacked velmar-upgrade.exe --info did not run"
  fi
  # Windows sends a console program no SIGHUP or SIGTERM: --help names what stops a run there.
  local help
  help=$("$WINE" "$unpacked"/*/velmar-upgrade.exe --help | tr -d '\r')
  if grep -qx '  130  interrupted (Ctrl-C or Ctrl-Break)' <<<"$help" &&
    grep -qx '  129  stopped: the console window was closed' <<<"$help" &&
    ! grep -q 'SIGHUP\|SIGTERM\|^  143 ' <<<"$help"; then
    echo "the unpacked velmar-upgrade.exe --help names Windows' own ways to stop a run"
  else
    rm -rf "$unpacked"
    fail "velmar-upgrade.exe --help names signals Windows does not send"
  fi
  rm -rf "$unpacked"
}

# The installer, and a later version of it to upgrade to (kept out of build/packages: it
# stands in for the next release).
MSI_NEXT_DIR=$CROSS_BUILD/msi-next
check_msi() {
  step "The Windows installer (wixl)"
  bash "$ROOT/scripts/package.sh" msi
  local msi version next
  msi=$(ls "$ROOT"/build/packages/*-windows-x64.msi | head -1)
  version=$(msiinfo export "$msi" Property | tr -d '\r' | sed -n 's/^ProductVersion\t//p')
  next=${version%.*}.$((${version##*.} + 1))
  rm -rf "$MSI_NEXT_DIR"
  VELMAR_MSI_VERSION=$next VELMAR_PACKAGES=$MSI_NEXT_DIR bash "$ROOT/scripts/package.sh" msi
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
    # Wine's server connection can break before a program gets to its first test ("wine
    # client error"): that is wine's, not the program's; such a run is made once more, and said.
    if ! grep -q '^Running main()' "$log" && grep -q 'wine client error' "$log"; then
      echo "$name: wine lost its server before the first test; started once more"
      stop_wineserver
      rc=0
      "$WINE" "$CROSS_BUILD/$t.exe" --gtest_brief=1 >"$log" 2>&1 || rc=$?
    fi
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

# A wine server lives on after its programs, with the display it was started under; each phase
# that changes the display starts a server of its own.
stop_wineserver() {
  "$(dirname "$WINE")/wineserver" -k 2>/dev/null && "$(dirname "$WINE")/wineserver" -w 2>/dev/null || true
}

run_window_tests() {
  step "The window's test program under wine, on a virtual X display"
  mkdir -p "$LOGS"
  stop_wineserver
  local name log start rc=0 ran passed seconds
  name=$(basename "$WINDOW_TESTS")
  log=$LOGS/$name.log
  start=$(date +%s.%N)
  xvfb-run -a -s "-screen 0 1280x1024x24" "$WINE" "$CROSS_BUILD/$WINDOW_TESTS.exe" --gtest_brief=1 \
    >"$log" 2>&1 || rc=$?
  seconds=$(echo "$(date +%s.%N) - $start" | bc)
  stop_wineserver
  ran=$(sed -n 's/^\[==========\] \([0-9]*\) tests\{0,1\} from .* ran\..*/\1/p' "$log" | tr -d '\r')
  passed=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\..*/\1/p' "$log" | tr -d '\r')
  ran=${ran:-0}
  passed=${passed:-0}
  TESTS_RUN=$((TESTS_RUN + ran))
  TESTS_PASSED=$((TESTS_PASSED + passed))
  TEST_LINES+=("$(printf '%-18s %3d run, %3d passed, %d skipped, exit %d, %5.1f s' "$name" "$ran" "$passed" 0 "$rc" "$seconds")")
  echo "${TEST_LINES[-1]}"
  if [ "$rc" -ne 0 ] || [ "$ran" -eq 0 ] || [ "$passed" -ne "$ran" ]; then
    FAILURES=$((FAILURES + 1))
    grep -E '^\[  FAILED  \]|Failure|error' "$log" | head -40 || true
  fi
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

# Two Velmars at once from velmar-upgrade.exe: two velmar-sim.exe on 127.0.0.1, told apart by
# their ports (wine reports every loopback source as 127.0.0.1, so addresses cannot be).
fleet_upgrade() {
  local simExe=$CROSS_BUILD/tools/sim/velmar-sim.exe upExe=$CROSS_BUILD/tools/upgrade/velmar-upgrade.exe
  local label="upgrade.exe (wine) -> 2 x sim.exe (wine)" pids=() ports=() rc=0 start seconds
  for n in 1 2; do
    "$WINE" "$simExe" --bind 127.0.0.1 --port 0 --quiet --exit-after-run >"$LOGS/fleet.sim$n.log" 2>&1 &
    pids+=($!)
  done
  for n in 1 2; do
    local port=""
    for _ in $(seq 1 300); do
      port=$(sed -n 's/^velmar-sim listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$LOGS/fleet.sim$n.log" | tr -d '\r')
      [ -n "$port" ] && break
      sleep 0.1
    done
    ports+=("${port:-0}")
  done
  start=$(date +%s.%N)
  timeout 180 "$WINE" "$upExe" --address "127.0.0.1:${ports[0]}" --address "127.0.0.1:${ports[1]}" \
    --quiet --json >"$LOGS/fleet.upgrade.log" 2>"$LOGS/fleet.upgrade.err" || rc=$?
  seconds=$(echo "$(date +%s.%N) - $start" | bc)
  for pid in "${pids[@]}"; do
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill "$pid" 2>/dev/null || true
  done
  if [ "$rc" -eq 0 ] && [ "$(tr -d '\r' <"$LOGS/fleet.upgrade.log" | grep -c '"outcome":"verified"')" -eq 2 ] &&
    tr -d '\r' <"$LOGS/fleet.upgrade.log" | grep -q '"outcomes":{"verified":2}' &&
    [ "$(cat "$LOGS"/fleet.sim[12].log | grep -c 'application started: yes')" -eq 2 ]; then
    UPGRADE_LINES+=("$(printf '%-40s verified in %5.2f s' "$label" "$seconds")")
  else
    UPGRADE_LINES+=("$(printf '%-40s FAILED (upgrade exit %d)' "$label" "$rc")")
    FAILURES=$((FAILURES + 1))
    cat "$LOGS"/fleet.*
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
  fleet_upgrade
}

# A release signed with a key made here, upgraded by velmar-upgrade.exe (its signature checked
# by CNG under wine); then every bad case refused with exit 64 and its reason, while a simulator
# on 127.0.0.1 counts the datagrams that reach it: none.
run_signed() {
  step "Signed firmware files, checked by CNG under wine"
  local dir=$LOGS/signed upExe=$CROSS_BUILD/tools/upgrade/velmar-upgrade.exe
  local simLinux=$HOST_BUILD/tools/sim/velmar-sim
  rm -rf "$dir"
  mkdir -p "$dir"
  local k
  for k in release other; do
    openssl ecparam -name prime256v1 -genkey -noout -out "$dir/$k.key" 2>/dev/null
    openssl ec -in "$dir/$k.key" -pubout -out "$dir/$k.pem" 2>/dev/null
  done
  local hex=$dir/release.hex sig=$dir/release.hex.sig key=$dir/release.pem fingerprint
  cp "$ROOT/image/release/Tarven_Velmar_2_0_1.hex" "$hex"
  bash "$ROOT/scripts/sign-release.sh" "$dir/release.key" "$hex" "$sig" >/dev/null
  fingerprint=$(openssl pkey -pubin -in "$key" -outform DER | sha256sum | cut -d' ' -f1)
  upgrade "signed --hex: upgrade.exe (wine) -> sim (Linux)" "$simLinux" -- "$WINE" "$upExe" \
    --hex "$hex" --signature "$sig" --public-key "$key"
  if "$WINE" "$upExe" --info --json --hex "$hex" --signature "$sig" --public-key "$key" |
    tr -d '\r' | grep -q "\"signed_by\":\"$fingerprint\""; then
    UPGRADE_LINES+=("$(printf '%-40s names the key %s...' "--info --json, signed" "${fingerprint:0:16}")")
  else
    UPGRADE_LINES+=("$(printf '%-40s FAILED: no signed_by %s' "--info --json, signed" "$fingerprint")")
    FAILURES=$((FAILURES + 1))
  fi
  echo "${UPGRADE_LINES[-1]}"

  # The same release saved with a byte-order mark, as Notepad saves it: programmed the same,
  # but not the bytes that were signed.
  { printf '\357\273\277'; cat "$hex"; } >"$dir/tampered.hex"
  head -c -5 "$sig" >"$dir/truncated.sig"
  openssl dgst -sha256 -sign "$dir/release.key" -out "$dir/other-file.sig" "$key"
  local cases=(
    "tampered file|does not verify with the key|--hex $dir/tampered.hex --signature $sig --public-key $key"
    "signature of another file|does not verify with the key|--hex $hex --signature $dir/other-file.sig --public-key $key"
    "wrong key|does not verify with the key $dir/other.pem|--hex $hex --signature $sig --public-key $dir/other.pem"
    "truncated signature|not a DER ECDSA signature|--hex $hex --signature $dir/truncated.sig --public-key $key"
    "key file that is not a key|not a PEM public key|--hex $hex --signature $sig --public-key $dir/release.key"
    "no signature, key configured|no signature: VELMAR_PUBLIC_KEY|--hex $hex"
  )
  local simLog=$dir/sim.log port=""
  "$simLinux" --bind 127.0.0.1 --port 0 --quiet >"$simLog" 2>&1 &
  local simPid=$!
  for _ in $(seq 1 100); do
    port=$(sed -n 's/^velmar-sim listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$simLog")
    [ -n "$port" ] && break
    sleep 0.05
  done
  local entry label reason args rc said refused=0
  for entry in "${cases[@]}"; do
    IFS='|' read -r label reason args <<<"$entry"
    rc=0
    # shellcheck disable=SC2086 # the paths hold no blanks
    said=$(VELMAR_PUBLIC_KEY=$key "$WINE" "$upExe" --address 127.0.0.1 --port "${port:-1}" \
      --quiet $args 2>&1 >/dev/null | tr -d '\r') || rc=$?
    said=$(tr -s ' \n' ' ' <<<"$said") # a refusal wraps within 80 columns: one line to match
    if [ "$rc" -eq 64 ] && grep -qF "$reason" <<<"$said"; then
      refused=$((refused + 1))
    else
      UPGRADE_LINES+=("$(printf '%-40s FAILED: exit %d: %s' "refused: $label" "$rc" "$said")")
      FAILURES=$((FAILURES + 1))
      echo "${UPGRADE_LINES[-1]}"
    fi
  done
  kill -INT "$simPid" 2>/dev/null || true
  wait "$simPid" 2>/dev/null || true
  local datagrams
  datagrams=$(sed -n 's/^summary: .* from \([0-9]*\) datagrams.*/\1/p' "$simLog")
  if [ "$refused" -eq ${#cases[@]} ] && [ "${datagrams:-x}" = 0 ]; then
    UPGRADE_LINES+=("$(printf '%-40s %d of %d refused, exit 64, 0 datagrams sent' "bad signatures and keys" "$refused" ${#cases[@]})")
  else
    UPGRADE_LINES+=("$(printf '%-40s FAILED: %d of %d refused, %s datagrams reached the simulator' "bad signatures and keys" "$refused" ${#cases[@]} "${datagrams:-?}")")
    FAILURES=$((FAILURES + 1))
    cat "$simLog"
  fi
  echo "${UPGRADE_LINES[-1]}"
}

MSI_LINES=()
run_msi() {
  step "The installer under wine: install, use, upgrade, uninstall"
  local rc=0 msi next
  msi=$(ls "$ROOT"/build/packages/*-windows-x64.msi | head -1)
  next=$(ls "$MSI_NEXT_DIR"/*.msi | head -1)
  WINE=$WINE VELMAR_WINDOWS_BUILD=$CROSS_BUILD bash "$ROOT/scripts/msi_test.sh" "$msi" "$next" \
    >"$LOGS/msi.log" 2>&1 || rc=$?
  mapfile -t MSI_LINES <"$LOGS/msi.log"
  printf '%s\n' "${MSI_LINES[@]}"
  [ "$rc" -eq 0 ] || FAILURES=$((FAILURES + 1))
}

# wait_for SECONDS COMMAND...: true once the command succeeds, false when the time is up.
wait_for() {
  local tenths=$(($1 * 10))
  shift
  for _ in $(seq 1 "$tenths"); do
    "$@" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

run_person() {
  step "The window used with the keyboard: xdotool on a virtual X display, the Linux velmar-sim"
  mkdir -p "$LOGS"
  stop_wineserver
  local rc=0
  xvfb-run -a -s "-screen 0 1024x768x24" bash "$0" --person-phase >"$LOGS/person.log" 2>&1 || rc=$?
  stop_wineserver
  mapfile -t PERSON_LINES <"$LOGS/person.result" || true
  printf '  %s\n' "${PERSON_LINES[@]}"
  if [ "$rc" -ne 0 ]; then
    FAILURES=$((FAILURES + 1))
    tail -30 "$LOGS/person.log"
  fi
}

# Runs on the virtual display: starts the simulator and the window, types the address, presses
# Enter, Tab and Space, then a second Space and Escape, Enter (No), watches the upgrade end, opens the About box from the system menu and
# closes both windows with Escape. A probe reads the window from outside, as a person reads the
# screen: no key that could connect is pressed before the field is seen to hold 127.0.0.1.
# Pictures go to $SHOTS; result lines to person.result.
person_phase() {
  local result=$LOGS/person.result simLog=$LOGS/person.sim.log dump=$LOGS/person-flash.hex
  local probe=$CROSS_BUILD/tests/win32/velmar_win32_probe.exe
  : >"$result"
  note() { echo "$*" | tee -a "$result"; }
  # The screen, less the empty display around the windows.
  shot() { import -window root png:- | convert - -trim +repage "$SHOTS/win32-$1.png"; }
  elapsed() { printf '%.1f' "$(echo "$(date +%s.%N) - $1" | bc)"; }
  state() { "$WINE" "$probe" state | tr -d '\r'; }
  field() { state | sed -n "s/.*$1=\([^,]*\).*/\1/p"; }
  mkdir -p "$SHOTS"
  rm -f "$dump" "$SHOTS"/win32-*.png

  # The window's hidden port field holds 6234, so the simulator answers there.
  "$HOST_BUILD/tools/sim/velmar-sim" --bind 127.0.0.1 --port 6234 --exit-after-run \
    --dump "$dump" >"$simLog" 2>&1 &
  local simPid=$!
  if ! wait_for 10 grep -q '^velmar-sim listening on 127.0.0.1:6234' "$simLog"; then
    note "FAILED: the simulator did not start"
    return 1
  fi
  local start window winePid failedKeys=0
  give_up() {
    note "FAILED: $*"
    shot failed
    kill "$simPid" "$winePid" 2>/dev/null || true
    return 1
  }

  start=$(date +%s.%N)
  "$WINE" "$WINDOW_EXE" >"$LOGS/person.window.log" 2>&1 &
  winePid=$!
  window=$(timeout 60 xdotool search --sync --onlyvisible \
    --name '^Tarven Velmar Bootloader Utility v2.0.1$' 2>/dev/null | head -1) || true
  [ -n "$window" ] || { give_up "no window within 60 s"; return 1; }
  note "start-up: the window is up $(elapsed "$start") s after wine was started"
  sleep 1
  shot startup
  [ "$(field focus)" = 1025 ] || { give_up "the focus is not in the address field: $(state)"; return 1; }

  xdotool type --delay 100 '127.0.0.1'
  local address
  address=$(field address)
  if [ "$address" != 127.0.0.1 ]; then
    # Wine's address control moves on after a field's third digit without selecting the next
    # field, whose digits then take no typing: select them, as a person does, and type again.
    note "typed 127.0.0.1 over 192.168.1.3: the field shows $address; Shift+End, 0.0.1"
    xdotool key shift+End
    xdotool type --delay 100 '0.0.1'
    address=$(field address)
  fi
  [ "$address" = 127.0.0.1 ] || { give_up "the field holds $address: Enter not pressed"; return 1; }
  xdotool key Return
  connected() { [ "$(field connect)" = Disconnect ]; }
  wait_for 20 connected || { give_up "Enter did not connect: $(state)"; return 1; }
  local tabs=0
  while [ "$(field focus)" != 1016 ] && [ "$tabs" -lt 5 ]; do
    xdotool key Tab
    tabs=$((tabs + 1))
  done
  [ "$(field focus)" = 1016 ] || { give_up "Tab does not reach Upgrade: $(state)"; return 1; }
  note "connected with Enter; $tabs Tab to \"Upgrade Velmar\""
  xdotool key space
  local upgradeStart
  upgradeStart=$(date +%s.%N)
  # A person's stray keys: the focus rests in the log, so a second Space presses nothing, and
  # Enter on "Confirm Exit?" answers No while the upgrade runs.
  sleep 0.5
  if [ "$(field focus)" = 1006 ]; then
    note "Upgrade pressed: the focus rests in the log"
  else
    note "FAILED: after Upgrade the focus is not in the log: $(state)"
    failedKeys=1
  fi
  xdotool key space
  sleep 0.3
  xdotool key Escape
  sleep 0.7
  shot exit-question
  xdotool key Return
  sleep 0.3
  # Whether the upgrade ran on is told by its end: the simulator's start, and the log below,
  # which a Disconnect would have cut short.
  if kill -0 "$winePid" 2>/dev/null; then
    note "a second Space, then Escape and Enter mid-upgrade: the window stays open"
  else
    note "FAILED: Enter on \"Confirm Exit?\" mid-upgrade closed the window"
    failedKeys=1
  fi
  sleep 0.5
  shot upgrading
  # The simulator ends by itself once the application was started.
  sim_ended() { ! kill -0 "$simPid"; }
  wait_for 120 sim_ended || { give_up "no upgrade within 120 s of Space"; return 1; }
  note "upgrade: the application started $(elapsed "$upgradeStart") s after Space"
  disconnected() { "$WINE" "$probe" log | grep -q 'Device disconnected'; }
  wait_for 10 disconnected || true
  sleep 0.5
  shot done
  local failed=$failedKeys
  printf '%s\r\n' "Connected to Velmar" $'Velmar Bootloader Version: 1.4\r\n ' \
    "Programming Velmar with v2.0.1:" "  Firmware Erased" "  Re-Programing Unit" \
    "  Programming completed" "  Verification successfull" "  Unit Rebooting..." \
    "Device disconnected." >"$LOGS/person-expected-log.txt"
  "$WINE" "$probe" log >"$LOGS/person-log.txt"
  if cmp -s "$LOGS/person-expected-log.txt" "$LOGS/person-log.txt"; then
    note "the log reads line for line as the Qt window's"
  else
    note "FAILED: the log differs: $(tr '\r\n' '|' <"$LOGS/person-log.txt")"
    failed=1
  fi

  # About..., the last item of the system menu.
  xdotool key alt+space
  sleep 0.7
  xdotool key Up
  sleep 0.3
  xdotool key Return
  sleep 1
  shot about
  xdotool key Escape
  sleep 0.5
  xdotool key Escape  # not connected any more: the window closes without a question
  window_closed() { ! kill -0 "$winePid"; }
  wait_for 20 window_closed || { give_up "Escape did not close the window"; return 1; }

  if grep -q 'application started: yes (1 run-app)' "$simLog"; then
    note "the simulator started the application once"
  else
    note "FAILED: $(grep 'application started' "$simLog" || echo 'no summary from the simulator')"
    failed=1
  fi
  # The program flash, filled as the device's erased flash is, against the release's image.
  local flash=0x1D000000 end=0x1D500000
  srec_cat "$ROOT/image/release/Tarven_Velmar_2_0_1.hex" -intel -crop $flash $end \
    -fill 0xFF $flash $end -offset -$flash -o "$LOGS/person-release.bin" -binary
  srec_cat "$dump" -intel -crop $flash $end -fill 0xFF $flash $end -offset -$flash \
    -o "$LOGS/person-flash.bin" -binary
  if cmp -s "$LOGS/person-release.bin" "$LOGS/person-flash.bin"; then
    note "the simulator's flash holds the release"
  else
    note "FAILED: the simulator's flash differs from the release"
    failed=1
  fi
  return "$failed"
}

loopback_phase() {
  ip link set lo up 2>/dev/null || true
  run_wine_tests
  run_window_tests
  run_upgrades
  run_signed
  run_msi
  run_person
  # The summary is kept for scripts/figures.py, which quotes it in the docs.
  summary | tee "$SUMMARY"
  [ "$FAILURES" -eq 0 ] || fail "$FAILURES check(s) failed"
}

summary() {
  step "Summary"
  printf 'tests under wine: %d run, %d passed, %d skipped\n' "$TESTS_RUN" "$TESTS_PASSED" "$TESTS_SKIPPED"
  [ "$TESTS_SKIPPED" -eq 0 ] || grep -h -A1 ': Skipped' "$LOGS"/*.log | tr -d '\r' | grep -v '^--$' | paste -d' ' - - | sed 's/^/  /' || true
  printf '  %s\n' "${TEST_LINES[@]}"
  printf 'end-to-end upgrades:\n'
  printf '  %s\n' "${UPGRADE_LINES[@]}"
  printf 'the installer (scripts/msi_test.sh):\n'
  printf '  %s\n' "${MSI_LINES[@]}"
  printf 'the window used with the keyboard:\n'
  printf '  %s\n' "${PERSON_LINES[@]}"
  printf 'logs: %s\n' "$LOGS"
  [ "$FAILURES" -ne 0 ] || echo "all passed"
}

WINE=$(find_wine)
if [ "${1:-}" = "--loopback-phase" ]; then
  loopback_phase
  exit
fi
if [ "${1:-}" = "--person-phase" ]; then
  person_phase
  exit
fi

SECONDS=0
rm -f "$SUMMARY"
check_setup
build_host
build_cross
check_imports
check_zip
check_msi
# The wine server of a prefix outlives its programs; stop it so the namespace's programs get a
# server of their own there.
stop_wineserver
bash "$(dirname "$0")/loopback.sh" --or-host bash "$0" --loopback-phase
echo "windows.sh took ${SECONDS} s" | tee -a "$SUMMARY"
