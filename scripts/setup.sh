#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent and non-interactive:
# it only runs apt-get when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git python3
  libgtest-dev libgmock-dev libbenchmark-dev
  libcli11-dev nlohmann-json3-dev libssl-dev openssl jq
  qt6-base-dev qt6-base-dev-tools libgl-dev fonts-dejavu-core
  srecord
  clang libclang-rt-14-dev
  iproute2 util-linux
  xvfb xauth imagemagick xdotool fonts-wine
  valgrind time ccache
  g++-mingw-w64-x86-64 wine64 bc file wixl msitools
  help2man man-db lintian dpkg-dev zip unzip bash-completion
  icewm x11-utils libxcb1-dev
  ansible-core
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
echo "setup: installing ${missing[*]}"
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
