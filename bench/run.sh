#!/usr/bin/env bash
# Runs every benchmark script in this folder; each prints one line per case:
# our figure, the peer's figure on the same input, and the ratio.
set -euo pipefail
cd "$(dirname "$0")"
for b in ./*_bench.sh; do
  "$b"
done
