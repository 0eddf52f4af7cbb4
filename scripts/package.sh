#!/usr/bin/env bash
# The packages people install, in build/packages:
#   deb        the Debian package, made by CPack from build/default, checked by lintian
#   zip        the Windows zip: the three .exe files of build/windows and a short text
#   msi        the Windows installer: the same three .exe files, built by wixl (msitools)
#              from res/velmar.wxs
#   collection the Ansible collection tarven.velmar (ansible/), built by ansible-galaxy
#   try-deb    installs the package, uses it on loopback only, purges it and checks that
#              nothing of it is left (root, or sudo)
# With no argument: deb, zip, msi, then collection.
#
# Environment: VELMAR_PACKAGE_BUILD (the tree the deb is built from, default build/default;
# CI gives a fresh one), VELMAR_WINDOWS_BUILD (default build/windows), VELMAR_PACKAGES (default
# build/packages), VELMAR_MSI_VERSION (the installer's version, default the project's: the
# Windows test builds a later one to upgrade to).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
NAME=velmar-upgrade-utility
VERSION=2.0.1
BUILD=$(realpath -m "${VELMAR_PACKAGE_BUILD:-$ROOT/build/default}")
WINDOWS_BUILD=${VELMAR_WINDOWS_BUILD:-$ROOT/build/windows}
OUT=$(realpath -m "${VELMAR_PACKAGES:-$ROOT/build/packages}")

say() { printf 'package.sh: %s\n' "$*"; }
fail() {
  say "$*" >&2
  exit 1
}
as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

make_deb() {
  bash "$ROOT/scripts/setup.sh"
  (cd "$ROOT" && cmake --preset default -B "$BUILD" >/dev/null)
  # Only what the package holds (cmake/packaging.cmake names it): no tests, no benchmarks.
  cmake --build "$BUILD" --target velmar-package-files
  mkdir -p "$OUT"
  rm -f "$OUT/${NAME}_${VERSION}"_*.deb
  cpack --config "$BUILD/CPackConfig.cmake" -G DEB -B "$OUT" >"$OUT/cpack.log" 2>&1 ||
    fail "cpack failed: $(cat "$OUT/cpack.log")"
  local deb
  deb=$(deb_file)
  say "made $deb"
  printf '  size: %s bytes (installed: %s KiB)\n' "$(stat -c %s "$deb")" \
    "$(dpkg-deb -f "$deb" Installed-Size)"
  printf '  depends: %s\n' "$(dpkg-deb -f "$deb" Depends)"
  # Errors fail the package; warnings and notes are shown (docs/PACKAGING.md explains them).
  local lint
  lint=$(lintian --display-info --pedantic "$deb" 2>&1) || fail "lintian reports errors: $lint"
  lint=$(grep -v '^running with root privileges' <<<"$lint" || true)
  printf '  lintian: %s errors, %s warnings, %s notes\n' "$(grep -c '^E:' <<<"$lint" || true)" \
    "$(grep -c '^W:' <<<"$lint" || true)" "$(grep -c '^[IP]:' <<<"$lint" || true)"
  [ -z "$lint" ] || sed 's/^/    /' <<<"$lint"
  # The build takes Debian's hardening flags: binding at start-up must never go missing again.
  if grep -E 'hardening-no-(bindnow|relro|pie)' <<<"$lint" >/dev/null; then
    fail "the programs are built without Debian's hardening flags (CMake option VELMAR_HARDENING)"
  fi
}

deb_file() {
  local debs=("$OUT/${NAME}_${VERSION}"_*.deb)
  [ -f "${debs[0]}" ] || fail "no ${NAME}_${VERSION}_*.deb in $OUT: run package.sh deb first"
  echo "${debs[0]}"
}

# The window is under win32/, the command-line programs under tools/.
WINDOWS_FILES=(win32/Tarven_Velmar_2_0_1.exe tools/upgrade/velmar-upgrade.exe
  tools/sim/velmar-sim.exe)

make_zip() {
  if [ ! -d "$WINDOWS_BUILD" ]; then
    say "no $WINDOWS_BUILD (scripts/windows.sh makes it): no Windows zip"
    return 0
  fi
  local missing=() f
  for f in "${WINDOWS_FILES[@]}"; do [ -f "$WINDOWS_BUILD/$f" ] || missing+=("$f"); done
  [ ${#missing[@]} -eq 0 ] || fail "$WINDOWS_BUILD lacks ${missing[*]}: no Windows zip"
  command -v zip >/dev/null || fail "zip is not installed (scripts/setup.sh installs it)"

  local folder=$NAME-$VERSION zip=$OUT/$NAME-$VERSION-windows-x64.zip stage
  stage=$(mktemp -d)
  mkdir "$stage/$folder"
  for f in "${WINDOWS_FILES[@]}"; do cp "$WINDOWS_BUILD/$f" "$stage/$folder/"; done
  # Notepad of older Windows shows a file with bare LF line ends as one line.
  sed 's/$/\r/' "$ROOT/res/windows-readme.txt" >"$stage/$folder/README.txt"
  mkdir -p "$OUT"
  rm -f "$zip"
  (cd "$stage" && zip -q -X -9 -r "$zip" "$folder")
  rm -rf "$stage"
  say "made $zip ($(stat -c %s "$zip") bytes)"
}

# The installer's UpgradeCode (res/velmar.wxs) never changes; each version's ProductCode is
# derived from it and the version, so a rebuilt MSI of one version is the same product and a
# later version replaces it.
UPGRADE_CODE=17ED0159-AB6A-4AF2-9903-3C5A952E7A26

make_msi() {
  if [ ! -d "$WINDOWS_BUILD" ]; then
    say "no $WINDOWS_BUILD (scripts/windows.sh makes it): no Windows installer"
    return 0
  fi
  local missing=() f
  for f in "${WINDOWS_FILES[@]}"; do [ -f "$WINDOWS_BUILD/$f" ] || missing+=("$f"); done
  [ ${#missing[@]} -eq 0 ] || fail "$WINDOWS_BUILD lacks ${missing[*]}: no Windows installer"
  command -v wixl >/dev/null || fail "wixl is not installed (scripts/setup.sh installs it)"

  local version=${VELMAR_MSI_VERSION:-$VERSION} stage product msi
  [[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "not a version a.b.c: $version"
  msi=$OUT/$NAME-$version-windows-x64.msi
  product=$(python3 -c 'import sys, uuid; print(str(uuid.uuid5(uuid.UUID(sys.argv[1]), sys.argv[2])).upper())' \
    "$UPGRADE_CODE" "$version")
  stage=$(mktemp -d)
  for f in "${WINDOWS_FILES[@]}"; do cp "$WINDOWS_BUILD/$f" "$stage/"; done
  sed 's/$/\r/' "$ROOT/res/windows-readme.txt" >"$stage/README.txt"
  cp "$ROOT/res/velmar.ico" "$ROOT/res/velmar.wxs" "$stage/"
  mkdir -p "$OUT"
  rm -f "$msi"
  # wixl finds the files only by paths relative to where it runs.
  (cd "$stage" && wixl -a x64 -D Version="$version" -D ProductCode="$product" -D Source=. \
    -o "$msi" velmar.wxs 2>wixl.log) || fail "wixl failed: $(cat "$stage/wixl.log")"
  # wixl names an attribute it does not know only as a warning: none is expected.
  if grep -q 'WARNING' "$stage/wixl.log"; then
    local said
    said=$(cat "$stage/wixl.log")
    rm -rf "$stage"
    fail "wixl ignored part of res/velmar.wxs: $said"
  fi
  rm -rf "$stage"
  say "made $msi ($(stat -c %s "$msi") bytes, product code {$product})"
}

COLLECTION=$ROOT/ansible/ansible_collections/tarven/velmar

make_collection() {
  command -v ansible-galaxy >/dev/null ||
    fail "ansible-galaxy is not installed (scripts/setup.sh installs ansible-core)"
  # The collection is released with the programs it drives: one version for both.
  local version
  version=$(sed -n 's/^version: *//p' "$COLLECTION/galaxy.yml")
  [ "$version" = "$VERSION" ] || fail "galaxy.yml says version $version, the project $VERSION"
  mkdir -p "$OUT"
  local tarball=$OUT/tarven-velmar-$VERSION.tar.gz log=$OUT/ansible-galaxy.log
  rm -f "$tarball"
  ansible-galaxy collection build "$COLLECTION" --output-path "$OUT" >"$log" 2>&1 ||
    fail "ansible-galaxy collection build failed: $(cat "$log")"
  [ -f "$tarball" ] || fail "ansible-galaxy made no $tarball: $(cat "$log")"
  say "made $tarball ($(stat -c %s "$tarball") bytes)"
}

# Runs in a network namespace with only loopback: the installed programs as a user runs them.
installed_checks() {
  ip link set lo up
  local failures=0
  check() {
    local label=$1
    shift
    if "$@"; then echo "  ok: $label"; else echo "  FAILED: $label"; failures=$((failures + 1)); fi
  }
  echo "installed velmar-upgrade --info:"
  check "velmar-upgrade --info" velmar_info
  if /usr/bin/velmar-upgrade --help | grep -q -- '--version'; then
    check "velmar-upgrade --version names $VERSION" \
      bash -c "/usr/bin/velmar-upgrade --version | grep -F $VERSION"
  else
    echo "  skipped: velmar-upgrade --help lists no --version"
  fi
  check "man velmar-upgrade renders" bash -c \
    "man -P cat velmar-upgrade | grep -q '^NAME' && man -P cat velmar-sim | grep -q '^NAME'"
  check "the installed pages name every option of --help" python3 \
    "$ROOT/tests/packaging/manpage_test.py" /usr/bin/velmar-upgrade \
    /usr/share/man/man1/velmar-upgrade.1.gz /usr/bin/velmar-sim /usr/share/man/man1/velmar-sim.1.gz
  check "the installed velmar-upgrade upgrades the installed velmar-sim on 127.0.0.1" \
    upgrade_installed_sim
  if [ -e /etc/velmar/firmware-key.pem ]; then
    echo "  skipped: /etc/velmar/firmware-key.pem is this machine's own; the check would replace it"
  else
    check "a key in /etc/velmar/firmware-key.pem refuses an unsigned --hex file, takes a signed one" \
      system_key_applies
  fi
  if command -v ansible-doc >/dev/null; then
    check "ansible-doc finds the installed collection's module where it looks by default" \
      bash -c "ansible-doc tarven.velmar.velmar_upgrade | grep -q velmar-upgrade"
  else
    echo "  skipped: no ansible-doc (ansible-core) on this machine"
  fi
  # The window comes up with what the package depends on (no display here: offscreen).
  check "Tarven_Velmar_2_0_1 starts and keeps running" window_starts
  [ "$failures" -eq 0 ]
}

velmar_info() {
  /usr/bin/velmar-upgrade --info | sed 's/^/    /'
}

upgrade_installed_sim() {
  local log port="" rc=0 out
  log=$(mktemp)
  /usr/bin/velmar-sim --bind 127.0.0.1 --port 0 --quiet --exit-after-run >"$log" 2>&1 &
  local sim=$!
  for _ in $(seq 100); do
    port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$log")
    [ -n "$port" ] && break
    sleep 0.05
  done
  if [ -n "$port" ]; then
    out=$(timeout 120 /usr/bin/velmar-upgrade --address 127.0.0.1 --port "$port" --quiet --json) ||
      rc=$?
  else
    rc=1
  fi
  for _ in $(seq 50); do kill -0 "$sim" 2>/dev/null || break; sleep 0.1; done
  kill "$sim" 2>/dev/null || true
  wait "$sim" 2>/dev/null || true
  echo "    upgrade exit $rc: $(tail -n 1 <<<"${out:-}")"
  [ "$rc" -eq 0 ] && grep -q '"outcome": *"verified"' <<<"$out" &&
    grep -q 'application started: yes' "$log" || { cat "$log"; rm -f "$log"; return 1; }
  rm -f "$log"
}

# The site's key where the package's velmar-upgrade looks for it, made for the check and
# removed after it, folder and all.
system_key_applies() {
  local dir rc=0
  dir=$(mktemp -d)
  openssl ecparam -name prime256v1 -genkey -noout -out "$dir/release.key" 2>/dev/null
  mkdir /etc/velmar
  openssl ec -in "$dir/release.key" -pubout -out /etc/velmar/firmware-key.pem 2>/dev/null
  cp "$ROOT/image/release/Tarven_Velmar_2_0_1.hex" "$dir/release.hex"
  openssl dgst -sha256 -sign "$dir/release.key" -out "$dir/release.hex.sig" "$dir/release.hex"
  local said
  said=$(/usr/bin/velmar-upgrade --info --hex "$dir/release.hex" 2>&1) && rc=1
  # The refusal wraps within 80 columns: read it as one line.
  tr -s ' \n' ' ' <<<"$said" | grep -q "no signature: /etc/velmar/firmware-key.pem accepts only" ||
    rc=1
  /usr/bin/velmar-upgrade --info --hex "$dir/release.hex" --signature "$dir/release.hex.sig" |
    grep -q '^signed: yes' || rc=1
  /usr/bin/velmar-upgrade --info >/dev/null || rc=1 # the embedded release needs none
  rm -rf /etc/velmar "$dir"
  echo "    $said"
  return "$rc"
}

window_starts() {
  local rc=0
  QT_QPA_PLATFORM=offscreen timeout 3 /usr/bin/Tarven_Velmar_2_0_1 >/dev/null 2>&1 || rc=$?
  [ "$rc" -eq 124 ] || echo "    Tarven_Velmar_2_0_1 ended with $rc within 3 s"
  [ "$rc" -eq 124 ]
}

try_deb() {
  local deb
  deb=$(deb_file)
  export DEBIAN_FRONTEND=noninteractive
  # From nothing, so that every path checked below is this build's.
  if dpkg -s "$NAME" >/dev/null 2>&1; then as_root apt-get purge -y -qq "$NAME" >/dev/null; fi
  as_root apt-get install -y -qq "$deb" >/dev/null
  files=$(mktemp) # global: the EXIT trap reads it
  dpkg -L "$NAME" >"$files"
  # A failed check must not leave the package on the machine.
  trap 'as_root apt-get purge -y -qq "$NAME" >/dev/null 2>&1 || true; rm -f "$files"' EXIT
  say "installed $NAME $(dpkg-query -W -f='${Version}' "$NAME"): $(grep -c . "$files") paths"

  local rc=0
  bash "$ROOT/scripts/loopback.sh" bash "$0" installed-checks || rc=$?

  as_root apt-get purge -y -qq "$NAME" >/dev/null
  local left=() path
  while read -r path; do
    # A folder may stay only if another package still owns it (/usr/bin, /usr/share/man, ...).
    if [ -d "$path" ] && [ ! -L "$path" ]; then
      dpkg -S "$path" >/dev/null 2>&1 || left+=("$path")
    elif [ -e "$path" ] || [ -L "$path" ]; then
      left+=("$path")
    fi
  done <"$files"
  dpkg -s "$NAME" >/dev/null 2>&1 && left+=("(dpkg still knows $NAME)")
  [ ${#left[@]} -eq 0 ] || fail "left after purge: ${left[*]}"
  say "purged: none of its $(grep -c . "$files") paths is left"
  [ "$rc" -eq 0 ] || fail "the installed package failed a check"
}

case "${1:-all}" in
  deb) make_deb ;;
  zip) make_zip ;;
  msi) make_msi ;;
  try-deb) try_deb ;;
  collection) make_collection ;;
  installed-checks) installed_checks ;;
  all)
    make_deb
    make_zip
    make_msi
    make_collection
    ;;
  *) fail "usage: package.sh [deb|zip|msi|collection|try-deb]" ;;
esac
