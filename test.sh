#!/usr/bin/env bash
# Builds (see build.sh), runs every test, then runs the tests again on a
# build with AddressSanitizer and UBSan, and runs every fuzz target for a
# fixed number of runs.
set -euo pipefail
cd "$(dirname "$0")"
./build.sh

jobs=$(nproc)
# Many command tests spend most of their time waiting for a simulated
# target's reply time-outs: two more tests than cores keep the cores busy.
test_jobs=$((jobs + 2))
(cd build && ctest --output-on-failure -j "$test_jobs")

# The sanitizer build is made with clang so that it also carries libFuzzer's
# coverage hooks: the fuzz targets live in the same tree. A tree configured
# with another compiler is made afresh.
if [ -f build-asan/CMakeCache.txt ] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang' build-asan/CMakeCache.txt; then
  rm -rf build-asan
fi
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVEX_SANITIZE=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_UNITY_BUILD=ON > /dev/null
cmake --build build-asan -j "$jobs"
# Tests labelled nosan load our code into another process (python ctypes)
# or are 32-bit builds; they ran above.
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j "$test_jobs" -LE nosan)

# Every fuzz target makes a fixed number of runs (about 15 s of work each)
# with a fixed seed from its seeds and kept inputs, so the step gives the
# same result on every run of the same tree; a crash, a hang or a memory
# blow-up fails it and leaves its input in tests/fuzz/<target>/ for ctest
# to replay. Long random runs: tests/fuzz/run_fuzzers.sh -t SECONDS.
tests/fuzz/run_fuzzers.sh -j "$jobs" build-asan
