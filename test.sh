#!/usr/bin/env bash
# Builds (see build.sh), runs every test, then runs the tests again on a
# build with AddressSanitizer and UBSan, and runs every fuzz target for a
# fixed number of runs. Prints each phase's time at the end.
set -euo pipefail
cd "$(dirname "$0")"

times=()
current=
# Runs a phase (its name, then its command) and notes how long it took; a
# phase that fails ends the script (set -e), noted as failed.
phase() {
  current=$1
  begin=$SECONDS
  shift
  "$@"
  times+=("$(printf '  %-16s %5d s' "$current" $((SECONDS - begin)))")
  current=
}
report() {
  [ -z "$current" ] || times+=("$(printf '  %-16s %5d s, failed' "$current" $((SECONDS - begin)))")
  echo "phases:"
  printf '%s\n' "${times[@]}"
  printf '  %-16s %5d s\n' total "$SECONDS"
}
trap report EXIT

jobs=$(nproc)
# Many command tests spend most of their time waiting for a simulated
# target's reply time-outs: in the release build twice as many tests as
# cores keep the cores busy; the sanitizer build's tests use the cores
# themselves, and two more than cores are enough there.
release_jobs=$((2 * jobs))
test_jobs=$((jobs + 2))

# The Release type (-O3) as a user picks it: its optimiser warns where the
# others do not, and a warning fails the build (-Werror). Only built, the
# tests run on build/.
release_type_build() {
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_UNITY_BUILD=ON > /dev/null
  cmake --build build-release -j "$jobs"
}

release_tests() {
  (cd build && ctest --output-on-failure -j "$release_jobs")
}

sanitizer_build() {
  # The sanitizer build is made with clang so that it also carries
  # libFuzzer's coverage hooks: the fuzz targets live in the same tree. A
  # tree configured with another compiler is made afresh.
  if [ -f build-asan/CMakeCache.txt ] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang' build-asan/CMakeCache.txt; then
    rm -rf build-asan
  fi
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVEX_SANITIZE=ON \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_UNITY_BUILD=ON > /dev/null
  cmake --build build-asan -j "$jobs"
}

sanitizer_tests() {
  # ctest starts the tests that took longest last time first; a fresh
  # sanitizer tree goes by the times of the release tree's run.
  local costs=Testing/Temporary/CTestCostData.txt
  if [ ! -f "build-asan/$costs" ] && [ -f "build/$costs" ]; then
    mkdir -p "build-asan/$(dirname "$costs")"
    cp "build/$costs" "build-asan/$costs"
  fi
  # Tests labelled nosan ran above only: they load our code into another
  # process (python ctypes), are 32-bit builds, or are oracles too slow
  # under the sanitizers.
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j "$test_jobs" -LE nosan)
}

phase build ./build.sh
phase release-build release_type_build
phase tests release_tests
phase sanitizer-build sanitizer_build
phase sanitizer-tests sanitizer_tests
# Every fuzz target makes a fixed number of runs (a few seconds of work
# each) with a fixed seed from its seeds and kept inputs, so the step gives
# the same result on every run of the same tree; a crash, a hang or a memory
# blow-up fails it and leaves its input in tests/fuzz/<target>/ for ctest
# to replay. Long random runs: tests/fuzz/run_fuzzers.sh -t SECONDS.
phase fuzz tests/fuzz/run_fuzzers.sh -j "$jobs" build-asan
