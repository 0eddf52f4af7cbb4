#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent and non-interactive:
# it only runs apt-get when something is missing.
#   bash scripts/setup.sh               what builds and tests need
#   bash scripts/setup.sh --tftp-peers  what only scripts/tftp_bench.sh needs (the TFTP peers,
#                                       nftables); no test depends on these
set -euo pipefail

section=project
if [ "${1:-}" = --tftp-peers ]; then section=tftp-peers; fi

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
# The benchmark against TFTP: the clients a device engineer would use instead, tftpd-hpa as
# their server, nftables for kernel-level loss.
tftp_peers=(nftables busybox tftpd-hpa tftp-hpa atftp curl)
[ "$section" = tftp-peers ] && packages=("${tftp_peers[@]}")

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
if [ "$section" = tftp-peers ]; then
  # tftpd-hpa's package starts a daemon on 0.0.0.0:69 when it is installed. The bench runs its
  # own in.tftpd in a namespace, so no service may start: a policy-rc.d that refuses every
  # start (unless the machine already has one), and the service stopped and disabled after.
  policy=/usr/sbin/policy-rc.d
  own_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$policy" >/dev/null
    "${sudo_cmd[@]}" chmod 755 "$policy"
    own_policy=1
  fi
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=300 \
    "${missing[@]}" || { [ "$own_policy" = 1 ] && "${sudo_cmd[@]}" rm -f "$policy"; exit 1; }
  [ "$own_policy" = 1 ] && "${sudo_cmd[@]}" rm -f "$policy"
  if command -v systemctl >/dev/null && [ -d /run/systemd/system ]; then
    "${sudo_cmd[@]}" systemctl disable --now tftpd-hpa >/dev/null 2>&1 || true
  else
    "${sudo_cmd[@]}" service tftpd-hpa stop >/dev/null 2>&1 || true
    "${sudo_cmd[@]}" update-rc.d tftpd-hpa disable >/dev/null 2>&1 || true
  fi
  exit 0
fi
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
