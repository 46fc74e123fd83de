#!/usr/bin/env bash
# Runs the fuzz targets of a libFuzzer build (clang, KORVEX_SANITIZE=ON) for a
# bounded time each, several at once.
#
#   tests/fuzz/run_fuzzers.sh BUILD [SECONDS] [JOBS] [TARGET...]
#
# SECONDS per target (default 20), JOBS targets at a time (default: the
# processor count), every target of BUILD/tests/fuzz/fuzzers.txt unless some
# are named. Each target starts from its seeds, its kept inputs and the
# corpus earlier runs left in BUILD/tests/fuzz/corpus/<target>/. An input
# that crashes, hangs (10 s), or takes the process past 2 GiB is written to
# tests/fuzz/<target>/ beside the sources, where ctest replays it from then
# on, and the run fails.
set -euo pipefail

build=$(cd "$1" && pwd)
seconds=${2:-20}
jobs=${3:-$(nproc)}
shift $(($# < 3 ? $# : 3))
source_dir=$(cd "$(dirname "$0")" && pwd)
fuzz_dir=$build/tests/fuzz

if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < "$fuzz_dir/fuzzers.txt"
fi

run_one() {
  local name=$1 seconds=$2 source_dir=$3 fuzz_dir=$4
  local kept=$source_dir/$name corpus=$fuzz_dir/corpus/$name log=$fuzz_dir/logs/$name.log
  local fresh=0
  mkdir -p "$corpus" "$fuzz_dir/logs"
  [ -d "$kept" ] || { mkdir -p "$kept"; fresh=1; }
  local status=0 dict=() scratch
  [ -f "$source_dir/$name.dict" ] && dict=(-dict="$source_dir/$name.dict")
  # The files a target writes, in memory where there is some; gone after
  # the run, whatever ended it.
  scratch=$(mktemp -d "$( [ -w /dev/shm ] && echo /dev/shm || echo "${TMPDIR:-/tmp}")/korvex-fuzz-$name-XXXXXX")
  # Leak checks stay with ctest's replay, which sees the process end; here
  # what Qt keeps until the end would fail a run without naming an input.
  KORVEX_FUZZ_SCRATCH=$scratch ASAN_OPTIONS=detect_leaks=0 "$fuzz_dir/fuzz_$name" -max_total_time="$seconds" \
    -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$kept/" \
    "${dict[@]}" "$corpus" "$fuzz_dir/seeds/$name" "$kept" > "$log" 2>&1 || status=$?
  rm -rf "$scratch"
  [ "$fresh" = 0 ] || rmdir "$kept" 2>/dev/null || true
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if [ "$status" != 0 ]; then
    echo "fuzz_$name: FAILED (exit $status), input kept in tests/fuzz/$name/, log $log"
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error|ALARM|==[0-9]+== ERROR)' "$log" | head -5 || true
    return 1
  fi
  echo "fuzz_$name: ok, ${runs:-?} runs in ${seconds} s"
}
export -f run_one

printf '%s\n' "${targets[@]}" |
  xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$seconds" "$source_dir" "$fuzz_dir"
