#!/usr/bin/env bash
# Runs every benchmark in this folder (*_bench.sh, *_bench.py and *_bench
# programs) and prints all their rows as one table (see benchtable.py):
# path, input, our median, the peer's median, ratio, peak memory of both,
# target, met or not. Each benchmark's own output goes to a log kept in
# $BENCH_LOGS (default: a fresh folder, named at the end).
# Not part of ./test.sh: speed and memory goals live here only.
#   bench/run.sh [BUILD_DIR]    (default: build; KORVEX overrides the binary)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
logs=${BENCH_LOGS:-$(mktemp -d)}
mkdir -p "$logs"
export BENCH_ROWS="$logs/rows.jsonl"
: > "$BENCH_ROWS"
failed=()
for b in "$here"/*_bench.sh "$here"/*_bench.py "$here"/*_bench; do
  [ -f "$b" ] && [ -x "$b" ] || continue
  name=$(basename "$b")
  echo "running $name" >&2
  if ! "$b" "$build" > "$logs/$name.log" 2>&1; then
    failed+=("$name")
    echo "  $name failed; see $logs/$name.log" >&2
  fi
done
/usr/bin/python3 "$here/benchtable.py" table "$BENCH_ROWS"
echo "logs: $logs"
[ ${#failed[@]} -eq 0 ] || { echo "failed: ${failed[*]}"; exit 1; }
