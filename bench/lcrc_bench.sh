#!/usr/bin/env bash
# lcrc on a 256 MiB file against python3's zlib.crc32 on the same file.
# Prints: case, our seconds, peer seconds, ratio, our peak KiB.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
korvex=${KORVEX:-$here/build/korvex}
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
head -c $((256 << 20)) /dev/urandom > "$tmp/big.bin"

ours() { /usr/bin/time -f '%e %M' "$korvex" lcrc "$tmp/big.bin" 2>"$tmp/ours.time" >/dev/null; }
peer() { /usr/bin/time -f '%e %M' /usr/bin/python3 -c '
import sys, zlib
crc = 0
with open(sys.argv[1], "rb") as f:
    while True:
        b = f.read(1 << 20)
        if not b: break
        crc = zlib.crc32(b, crc)
print("0x%08x" % crc)' "$tmp/big.bin" 2>"$tmp/peer.time" >/dev/null; }
ours; peer  # warm the page cache
ours; peer
read -r our_s our_kb < "$tmp/ours.time"
read -r peer_s peer_kb < "$tmp/peer.time"
ratio=$(awk -v a="$our_s" -v b="$peer_s" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
printf '%-24s ours %6.2fs  peer %6.2fs  ratio %s  ours peak %d KiB  peer peak %d KiB\n' \
  "lcrc 256MiB vs zlib" "$our_s" "$peer_s" "$ratio" "$our_kb" "$peer_kb"
