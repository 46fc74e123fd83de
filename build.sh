#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, then builds into build/.
# The list holds every program a test runs (readelf, nm, addr2line and as come
# from binutils; cmp, cat, mknod, setpriv, flock and sh from essential packages).
set -euo pipefail
cd "$(dirname "$0")"

packages=(
  cmake ninja-build g++ gcc-multilib g++-multilib git pkg-config
  qtbase5-dev libqt5serialport5-dev qtdeclarative5-dev
  libmbedtls-dev libelf-dev lzma-dev zlib1g-dev googletest libgtest-dev
  python3 python3-crcmod python3-cryptography
  binutils binutils-arm-none-eabi binutils-mips-linux-gnu
  gcc-arm-none-eabi libnewlib-arm-none-eabi  # the C library headers of the Cortex-M builds
  clang libclang-rt-14-dev lld
  llvm  # llvm-profdata and llvm-cov of tests/fuzz/coverage.sh
  u-boot-tools xz-utils cpio openssl gdb-multiarch libxml2-utils file time
  libdivsufsort-dev  # the block differ's suffix sort
  liblzma-dev  # xz's coder for the FOTA bundles
  bsdiff  # the peer of bench/fota_bench
  qemu-user  # runs the 32-bit x86 builds where the kernel has no 32-bit support
  strace  # tests see which files a command flushes and how much it reads
  acl  # setfacl and getfacl: tests of the ACLs a replaced output keeps
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Configuring again is cheap and picks up folders added since the last run.
# A fresh tree builds in a quarter less time with sources compiled in
# batches (CMake's unity build); a developer's own tree may leave it off.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_UNITY_BUILD=ON > /dev/null
cmake --build build -j "$(nproc)"
