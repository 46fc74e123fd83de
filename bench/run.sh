#!/usr/bin/env bash
# Runs every benchmark in this folder (*_bench.py, *_bench.sh and *_bench
# programs) and prints all their rows as one table (see benchtable.py):
# path, input, our median, the peer's median, ratio, peak memory of both,
# clock (CPU seconds unless a row is about waiting), the machine's load,
# target, met or not. Each benchmark's own output goes to a log kept in
# $BENCH_LOGS (default: a fresh folder, named at the end).
# Not part of ./test.sh: speed and memory goals live here only.
#   bench/run.sh [BUILD_DIR]    (default: build; KORVEX overrides the binary,
#                                BENCH_CPU the core the timed runs are pinned to)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
logs=${BENCH_LOGS:-$(mktemp -d)}
mkdir -p "$logs"
export BENCH_ROWS="$logs/rows.jsonl"
: > "$BENCH_ROWS"
echo "load at the start: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)" >&2
failed=()
for b in "$here"/*_bench.py "$here"/*_bench.sh "$here"/*_bench; do
  [ -f "$b" ] || continue
  name=$(basename "$b")
  case "$name" in
    *.py) run=(/usr/bin/python3 "$b") ;;
    *.sh) run=(bash "$b") ;;
    *) [ -x "$b" ] || continue; run=("$b") ;;
  esac
  echo "running $name" >&2
  if ! "${run[@]}" "$build" > "$logs/$name.log" 2>&1; then
    failed+=("$name")
    echo "  $name failed; see $logs/$name.log" >&2
  fi
done
/usr/bin/python3 "$here/benchtable.py" table "$BENCH_ROWS"
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "logs: $logs"
[ ${#failed[@]} -eq 0 ] || { echo "failed: ${failed[*]}"; exit 1; }
