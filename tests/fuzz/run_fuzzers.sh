#!/usr/bin/env bash
# Runs the fuzz targets of a libFuzzer build (clang, KORVEX_SANITIZE=ON),
# several at once.
#
#   tests/fuzz/run_fuzzers.sh [-t SECONDS] [-j JOBS] [-o OPTION]... BUILD [TARGET...]
#
# Without -t (the CI step): each target makes its fixed number of runs with
# a fixed seed, from its seeds and kept inputs alone, in a corpus folder
# thrown away after: the same tree makes the same mutations every time, so
# a green step stays green (what the runs reach still varies a little with
# addresses and timing). With -t: a long random run of SECONDS per target
# that goes on from the corpus earlier long runs left in
# BUILD/tests/fuzz/corpus/<target>/ and adds to it, with the seeds too
# costly to mutate in the CI step (seeds/bounds/<target>/) as well.
#
# JOBS targets at a time (default: the processor count); each -o passes a
# libFuzzer option on (say -o -len_control=0 to reach long inputs sooner);
# every target of BUILD/tests/fuzz/fuzzers.txt unless some are named. An
# input that crashes, hangs (10 s) or takes the process past 2 GiB is written to
# tests/fuzz/<target>/ beside the sources, where ctest replays it from then
# on, and the run fails.
set -euo pipefail

seconds=
jobs=$(nproc)
options=
while getopts t:j:o: option; do
  case $option in
    t) seconds=$OPTARG ;;
    j) jobs=$OPTARG ;;
    o) options="$options $OPTARG" ;;
    *) sed -n '2,20p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -ge 1 ] || { sed -n '2,20p' "$0" >&2; exit 2; }
build=$(cd "$1" && pwd)
shift
source_dir=$(cd "$(dirname "$0")" && pwd)
fuzz_dir=$build/tests/fuzz

# Per target: the longest input (-max_len), sized to the format (whole
# packets, documents deep enough to nest thousands of levels, images and
# packages with several entries), and the runs of the CI step: as many as
# take about 15 s of processor time in the sanitizer build (the step prints
# each target's, "s CPU").
limits() {
  cat <<'EOF'
elf 65536 5500
lod 131072 1400
hostpacket 131072 60000
brelink 131072 63000
brelink_worker 50000 4600
diagpacket 131072 110000
cmm 65536 3000
bscore 262144 18000
prf 262144 5300
profile_dump 300000 2700
gdbpacket 131072 110000
uimage 262144 24000
appimg 262144 34000
simage 262144 5000
keys 16384 18000
lzmar 262144 3300
lzma_alone 262144 8000
pac 1048576 1250
pac_xml 524288 26000
nvbin 131072 160000
nvproject 131072 5000
fbdev 262144 100000
fbdev_layout 65536 1550
sffs 262144 19000
cpio 131072 120000
fota 524288 2700
fota_pack 65536 11000
fota_diff 8192 240
hwdesc 524288 3900
hwdesc_tweak 131072 450
download_request 4096 320000
trace_decoder 65536 150000
trace_formatter 8192 82000
EOF
}

if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < "$fuzz_dir/fuzzers.txt"
fi
for name in "${targets[@]}"; do
  limits | grep -q "^$name " || { echo "run_fuzzers.sh: no limits listed for $name" >&2; exit 1; }
done

run_one() {
  local name=$1 max_len=$2 runs=$3
  local kept=$source_dir/$name log=$fuzz_dir/logs/$name.log
  local fresh=0 status=0 dict=() extra=() costly=() scratch corpus budget
  mkdir -p "$fuzz_dir/logs"
  [ -d "$kept" ] || { mkdir -p "$kept"; fresh=1; }
  [ -f "$source_dir/$name.dict" ] && dict=(-dict="$source_dir/$name.dict")
  read -r -a extra <<< "$options"
  if [ -n "$seconds" ]; then
    corpus=$fuzz_dir/corpus/$name
    mkdir -p "$corpus"
    budget=(-max_total_time="$seconds")
    # Seeds whose mutations cost more than the CI step's runs can pay.
    if [ -d "$fuzz_dir/seeds/bounds/$name" ]; then
      costly=("$fuzz_dir/seeds/bounds/$name")
    fi
  else
    corpus=$(mktemp -d "${TMPDIR:-/tmp}/korvex-fuzz-corpus-$name-XXXXXX")
    budget=(-runs="$runs" -seed=1)
  fi
  # The files a target writes, in memory where there is some; gone after
  # the run, whatever ended it.
  scratch=$(mktemp -d "$( [ -w /dev/shm ] && echo /dev/shm || echo "${TMPDIR:-/tmp}")/korvex-fuzz-$name-XXXXXX")
  # Leak checks stay with ctest's replay, which sees the process end; here
  # what Qt keeps until the end would fail a run without naming an input.
  # Qt's hash seed is fixed so that equal runs take equal paths. A slow
  # input is no failure: it stays out of the kept folder (a pause of the
  # machine makes one as well), a hang past the limit does not.
  # The processor time the run took (its helpers' included) goes beside
  # the log.
  local TIMEFORMAT='%U %S'
  { time KORVEX_FUZZ_SCRATCH=$scratch QT_HASH_SEED=0 ASAN_OPTIONS=detect_leaks=0 "$fuzz_dir/fuzz_$name" "${budget[@]}" \
    -max_len="$max_len" -timeout=10 -report_slow_units=3600 -rss_limit_mb=2048 -malloc_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$kept/" "${dict[@]}" "${extra[@]}" "$corpus" "$fuzz_dir/seeds/$name" "$kept" \
    "${costly[@]}" \
    > "$log" 2>&1 || status=$?; } 2> "$log.cpu"
  rm -rf "$scratch"
  [ -n "$seconds" ] || rm -rf "$corpus"
  [ "$fresh" = 0 ] || rmdir "$kept" 2>/dev/null || true
  if [ "$status" != 0 ]; then
    echo "fuzz_$name: FAILED (exit $status), input kept in tests/fuzz/$name/, log $log"
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error|ALARM|==[0-9]+== ERROR)' "$log" | head -5 || true
    # A target's own check says what failed on the lines before its abort.
    grep -B 4 -m 1 'libFuzzer: deadly signal' "$log" | grep -vE '^(#|INFO:|==[0-9]+==|MS:|base unit)' | head -3 || true
    return 1
  fi
  # What the run reached (close, not equal, between equal runs), then how
  # long it took and the processor time it used.
  local reached executed taken cpu
  reached=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 | grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+' || true)
  executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  taken=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
  cpu=$(awk '{ printf "%.1f", $1 + $2 }' "$log.cpu" 2>/dev/null || true)
  echo "fuzz_$name: ok, ${executed:-?} runs, ${reached:-?} (${taken:-?} s, ${cpu:-?} s CPU)"
}
export -f run_one
export seconds options source_dir fuzz_dir

for name in "${targets[@]}"; do
  limits | grep "^$name "
done | xargs -P "$jobs" -L 1 bash -c 'run_one "$@"' _
