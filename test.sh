#!/usr/bin/env bash
# Builds (see build.sh), runs every test, then runs the tests again on a
# build with AddressSanitizer and UBSan.
set -euo pipefail
cd "$(dirname "$0")"
./build.sh

jobs=$(nproc)
(cd build && ctest --output-on-failure -j "$jobs")

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVEX_SANITIZE=ON > /dev/null
cmake --build build-asan -j "$jobs"
# Tests labelled nosan load our code into another process (python ctypes)
# or are 32-bit builds; they ran above.
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j "$jobs" -LE nosan)
