#!/usr/bin/env bash
# The Windows installer under wine, as an administrator would use it, in a wine prefix of its
# own made fresh for the run:
#   1. msiexec /i MSI /qn: the programs in C:\Program Files\Tarven Velmar, the same bytes as
#      the build's, a Start menu shortcut to the window, an entry under installed programs with
#      the version and the publisher;
#   2. the installed programs run: --version, and the installed velmar-upgrade.exe upgrades the
#      installed velmar-sim.exe on 127.0.0.1;
#   3. msiexec /i NEXT-MSI /qn (a later version): it replaces the first, one entry and one
#      shortcut left; the older MSI is then refused (no downgrade);
#   4. msiexec /x NEXT-MSI /qn: no file, folder, shortcut or registry entry of it is left.
# Wine's own menu files are no part of the installer: winemenubuilder is turned off.
#
# Usage: scripts/msi_test.sh MSI NEXT-MSI   (inside scripts/windows.sh's loopback phase; WINE,
# VELMAR_WINDOWS_BUILD and MSI_WINEPREFIX may be set)
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
MSI=$(realpath "$1")
NEXT=$(realpath "$2")
WINDOWS_BUILD=${VELMAR_WINDOWS_BUILD:-$ROOT/build/windows}
WINE=${WINE:-$(command -v wine64 || echo /usr/lib/wine/wine64)}
export WINEPREFIX=${MSI_WINEPREFIX:-$WINDOWS_BUILD/msi-wineprefix}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY
LOGS=$WINDOWS_BUILD/wine-logs/msi
FOLDER='C:\Program Files\Tarven Velmar'
FOLDER_UNIX=$WINEPREFIX/drive_c/Program\ Files/Tarven\ Velmar
UNINSTALL='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
PROGRAMS=(Tarven_Velmar_2_0_1.exe velmar-upgrade.exe velmar-sim.exe README.txt)
BUILT=(win32/Tarven_Velmar_2_0_1.exe tools/upgrade/velmar-upgrade.exe tools/sim/velmar-sim.exe)

failures=0
ok() { echo "  ok: $*"; }
bad() {
  echo "  FAILED: $*"
  failures=$((failures + 1))
}
check() {
  local label=$1
  shift
  if "$@"; then ok "$label"; else bad "$label"; fi
}
wine_() { "$WINE" "$@" 2>/dev/null | tr -d '\r'; }
stop_wineserver() { "$(dirname "$WINE")/wineserver" -k 2>/dev/null || true; "$(dirname "$WINE")/wineserver" -w 2>/dev/null || true; }
property() { msiinfo export "$1" Property | tr -d '\r' | sed -n "s/^$2\t//p"; }

# What the prefix holds: every path under drive_c, and the registry's text.
snapshot() {
  stop_wineserver # the registry files are written when the server ends
  (cd "$WINEPREFIX/drive_c" && find . | sort) >"$LOGS/$1.files"
}
# installed-programs entries of the installer's products, as "code version publisher"
entries() {
  local code
  for code in $(wine_ reg query "$UNINSTALL" | sed -n 's/.*\\\({[0-9A-F-]*}\)$/\1/p'); do
    local values
    values=$(wine_ reg query "$UNINSTALL\\$code")
    grep -q 'DisplayName *REG_SZ *Tarven Velmar Bootloader Utility$' <<<"$values" || continue
    printf '%s %s %s\n' "$code" "$(sed -n 's/.*DisplayVersion *REG_SZ *//p' <<<"$values")" \
      "$(sed -n 's/.*Publisher *REG_SZ *//p' <<<"$values")"
  done
}
shortcuts() { find "$WINEPREFIX/drive_c" -name 'Tarven Velmar Bootloader Utility.lnk'; }

same_bytes() {
  local i
  for i in 0 1 2; do cmp -s "$WINDOWS_BUILD/${BUILT[$i]}" "$FOLDER_UNIX/${PROGRAMS[$i]}" || return 1; done
  [ -f "$FOLDER_UNIX/README.txt" ]
}
only_ours() { [ "$(ls "$FOLDER_UNIX" | sort | tr '\n' ' ')" = "$(printf '%s\n' "${PROGRAMS[@]}" | sort | tr '\n' ' ')" ]; }
shortcut_to_window() {
  local links
  links=$(shortcuts)
  [ "$(grep -c . <<<"$links")" -eq 1 ] && grep -aq 'Tarven_Velmar_2_0_1.exe' "$links"
}
in_place() { shortcut_to_window && same_bytes && only_ours; }
entry_is() { [ "$(entries)" = "$1 $2 Tarven" ]; }
installed_location() {
  wine_ reg query "$UNINSTALL\\$1" /v InstallLocation | grep -qF "$FOLDER\\"
}
version_runs() {
  wine_ "$FOLDER\\velmar-upgrade.exe" --version | grep -q '^velmar-upgrade [0-9]' &&
    wine_ "$FOLDER\\velmar-sim.exe" --version | grep -q '^velmar-sim [0-9]'
}

# The installed velmar-upgrade.exe against the installed velmar-sim.exe on 127.0.0.1.
installed_upgrade() {
  local simLog=$LOGS/installed.sim.log upLog=$LOGS/installed.upgrade.log port="" rc=0
  "$WINE" "$FOLDER\\velmar-sim.exe" --bind 127.0.0.1 --port 0 --quiet --exit-after-run \
    >"$simLog" 2>&1 &
  local sim=$!
  for _ in $(seq 1 300); do
    port=$(tr -d '\r' <"$simLog" | sed -n 's/^velmar-sim listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p')
    [ -n "$port" ] && break
    kill -0 "$sim" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$port" ] || { kill "$sim" 2>/dev/null; cat "$simLog"; return 1; }
  local start
  start=$(date +%s.%N)
  timeout 180 "$WINE" "$FOLDER\\velmar-upgrade.exe" --address 127.0.0.1 --port "$port" --quiet \
    --json >"$upLog" 2>"$upLog.err" || rc=$?
  for _ in $(seq 1 100); do kill -0 "$sim" 2>/dev/null || break; sleep 0.1; done
  kill "$sim" 2>/dev/null || true
  wait "$sim" 2>/dev/null || true
  printf '    verified in %.2f s\n' "$(echo "$(date +%s.%N) - $start" | bc)"
  [ "$rc" -eq 0 ] && tr -d '\r' <"$upLog" | grep -q '"outcome":"verified"' &&
    tr -d '\r' <"$simLog" | grep -q 'application started: yes' || { cat "$upLog" "$upLog.err" "$simLog"; return 1; }
}

mkdir -p "$LOGS"
stop_wineserver
rm -rf "$WINEPREFIX"
"$WINE" wineboot --init >/dev/null 2>&1
snapshot before

version=$(property "$MSI" ProductVersion) code=$(property "$MSI" ProductCode)
nextVersion=$(property "$NEXT" ProductVersion) nextCode=$(property "$NEXT" ProductCode)
echo "installer $version $code, then $nextVersion $nextCode"
[ "$(property "$MSI" UpgradeCode)" = "$(property "$NEXT" UpgradeCode)" ] ||
  bad "the two installers have different UpgradeCodes"
[ "$code" != "$nextCode" ] || bad "the two installers have the same ProductCode"

rc=0
"$WINE" msiexec /i "$MSI" /qn >"$LOGS/install.log" 2>&1 || rc=$?
check "msiexec /i $(basename "$MSI") /qn (exit $rc)" test "$rc" -eq 0
check "the three programs and README.txt in $FOLDER, the build's bytes" same_bytes
check "nothing else in the folder" only_ours
check "a Start menu shortcut to Tarven_Velmar_2_0_1.exe" shortcut_to_window
check "installed programs: $version, publisher Tarven" entry_is "$code" "$version"
check "installed programs name $FOLDER" installed_location "$code"
check "the installed velmar-upgrade.exe and velmar-sim.exe --version" version_runs
check "the installed velmar-upgrade.exe upgrades the installed velmar-sim.exe on 127.0.0.1" \
  installed_upgrade

rc=0
"$WINE" msiexec /i "$NEXT" /qn >"$LOGS/upgrade.log" 2>&1 || rc=$?
check "msiexec /i $(basename "$NEXT") /qn (exit $rc)" test "$rc" -eq 0
check "it replaced $version: one entry, $nextVersion" entry_is "$nextCode" "$nextVersion"
check "one shortcut, the programs in place" in_place
rc=0
"$WINE" msiexec /i "$MSI" /qn >"$LOGS/downgrade.log" 2>&1 || rc=$?
check "the older $(basename "$MSI") is refused over it (exit $rc)" test "$rc" -ne 0
check "and $nextVersion stays" entry_is "$nextCode" "$nextVersion"

rc=0
"$WINE" msiexec /x "$NEXT" /qn >"$LOGS/uninstall.log" 2>&1 || rc=$?
check "msiexec /x $(basename "$NEXT") /qn (exit $rc)" test "$rc" -eq 0
snapshot after
# Windows Installer keeps its own folder for the packages it caches; it is left empty.
left=$(comm -13 "$LOGS/before.files" "$LOGS/after.files" | grep -vx './windows/Installer' || true)
check "no file or folder left under C:\\ (${left:-none})" test -z "$left"
check "C:\\windows\\Installer holds no cached package" test -z "$(ls -A "$WINEPREFIX/drive_c/windows/Installer" 2>/dev/null)"
check "no installed-programs entry left" test -z "$(entries)"
check "no registry value names Tarven or either product" bash -c \
  "! grep -qiE 'tarven|${code//[{\}]/}|${nextCode//[{\}]/}' '$WINEPREFIX'/*.reg"
stop_wineserver
[ "$failures" -eq 0 ] || { echo "msi_test.sh: $failures check(s) failed (logs: $LOGS)"; exit 1; }
echo "msi_test.sh: all passed"
