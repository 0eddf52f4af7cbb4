#!/usr/bin/env bash
# The release through velmar-upgrade's default against the TFTP clients a device engineer would
# use instead (busybox tftp with 1468- and 512-byte blocks, atftp, curl, tftp-hpa putting a file
# of the image's size to tftpd-hpa), on the same kernel-level loss (nftables) and delay (a
# relay), one transfer at a time, in a loopback-only network namespace. Prints the table and the
# machine's load, and writes both to BUILD/tftp_bench/.
#   scripts/tftp_bench.sh [--runs N] [--quick] [--peers A,B] [--cases A,B]
# --runs N: runs a cell, medians of them (default 5); --quick: 2 runs a cell;
# --peers: only the columns whose names contain one of the words (velmar, busybox, 1468, 512,
# atftp, curl, tftp-hpa); --cases: only these rows (clean, 1, 5, 10, jitter: the loss in %).
# Installs its peers (scripts/setup.sh --tftp-peers) when they are missing; no test needs them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELMAR_NET_BUILD:-$root/build/default}
runs=5
extra=()
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --quick) runs=2; shift ;;
    --peers|--cases) extra+=("$1" "$2"); shift 2 ;;
    *) echo "usage: $0 [--runs N] [--quick] [--peers A,B] [--cases A,B]" >&2; exit 64 ;;
  esac
done

bash "$root/scripts/setup.sh" --tftp-peers
[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMAR_GUI=OFF -DVELMAR_BENCH=OFF -DVELMAR_TESTS=OFF
cmake --build "$build" -j2 --target velmar-sim velmar-upgrade >/dev/null
out=$build/tftp_bench
mkdir -p "$out"
cc -std=c11 -shared -fPIC -O2 -Wall -Wextra -Werror -o "$out/no_addrconfig.so" \
  "$root/bench/tftp/no_addrconfig.c" -ldl

bash "$root/scripts/loopback.sh" python3 "$root/scripts/tftp_bench.py" "$build" \
  "$root/image/release/Tarven_Velmar_2_0_1.hex" "$out/no_addrconfig.so" "$runs" "$out" "${extra[@]}"
