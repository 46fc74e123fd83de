#!/usr/bin/env bash
# pacinfo, pacdump and pacstrip on a generated package (512 MiB by default)
# beside cp of the same file: wall time, its ratio to cp's, and peak memory
# against the package size. Goal: within 2x of cp, memory below 2x the size.
#   bench/pac_bench.sh [path/to/korvex] [MiB]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
korvex=${1:-$here/../build/korvex}
mib=${2:-512}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 "$here/../tests/package/pacgen.py" big "$work/big.pac" "$mib"
size=$(stat -c %s "$work/big.pac")
cat "$work/big.pac" > /dev/null   # same page cache state for every run

# measure NAME COMMAND...: prints seconds and peak KiB into $work/NAME.
measure() {
  local name=$1; shift
  local best=
  for _ in 1 2 3; do
    rm -rf "$work/out" "$work/copy.pac" "$work/strip.pac"
    /usr/bin/time -v -o "$work/time.txt" "$@" > /dev/null
    local secs kib
    secs=$(awk -F': ' '/Elapsed \(wall clock\)/ {n=split($2,a,":"); s=0; for(i=1;i<=n;i++) s=s*60+a[i]; print s}' "$work/time.txt")
    kib=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
    if [ -z "$best" ] || awk -v a="$secs" -v b="${best% *}" 'BEGIN{exit !(a<b)}'; then best="$secs $kib"; fi
  done
  echo "$best" > "$work/$name"
}

measure cp cp "$work/big.pac" "$work/copy.pac"
measure pacinfo "$korvex" pacinfo "$work/big.pac"
measure pacdump "$korvex" pacdump "$work/big.pac" "$work/out"
measure pacstrip "$korvex" pacstrip --id P0 "$work/big.pac" "$work/strip.pac"

read -r cp_s cp_k < "$work/cp"
printf 'package: %d MiB (%d bytes), best of 3 runs\n' "$mib" "$size"
printf '%-10s %9s %9s %12s %12s\n' command seconds "x cp" "peak MiB" "x package"
for name in cp pacinfo pacdump pacstrip; do
  read -r s k < "$work/$name"
  awk -v n="$name" -v s="$s" -v k="$k" -v c="$cp_s" -v size="$size" \
    'BEGIN{printf "%-10s %9.2f %9.2f %12.1f %12.2f\n", n, s, (c>0? s/c : 0), k/1024, k*1024/size}'
done
