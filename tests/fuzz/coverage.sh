#!/usr/bin/env bash
# Line and branch coverage of each fuzz target's reader, from clang's
# source-based coverage: builds the targets so instrumented in a folder of
# their own, replays the seeds and kept inputs (and a fuzzing corpus when
# one is named), and prints per target the coverage of the source files of
# the reader it exists for.
#
#   tests/fuzz/coverage.sh [-b BUILD] [-c CORPUS] [-j JOBS] [TARGET...]
#
# BUILD is the coverage build folder (default build-coverage beside the
# sources), CORPUS a folder holding <target>/ corpora such as run_fuzzers.sh
# leaves in BUILD-ASAN/tests/fuzz/corpus, JOBS the build's parallelism
# (default 3). Every target of the build unless some are named. The
# per-file figures of a target are in BUILD/coverage/<target>.txt.
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/../.." && pwd)
build=$source_dir/build-coverage
corpus=
jobs=3
while getopts b:c:j: option; do
  case $option in
    b) build=$OPTARG ;;
    c) corpus=$(cd "$OPTARG" && pwd) ;;
    j) jobs=$OPTARG ;;
    *) sed -n '2,16p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

# The files of the reader each target exists for.
readers() {
  cat <<'EOF'
elf app/ElfUtils.cpp
lod app/LodFile.cpp
hostpacket link/HostPacket.cpp
brelink link/HostPacket.cpp
brelink_worker link/BrelinkChannel.cpp
diagpacket link/DiagPacket.cpp
cmm link/MemoryImage.cpp
bscore diagnostics/CrashFile.cpp
prf diagnostics/ProfileDumper.cpp
profile_dump diagnostics/ProfileDumper.cpp
gdbpacket diagnostics/GdbProtocol.cpp
uimage image/UImage.cpp
appimg image/AppImg.cpp
simage image/SignedImage.cpp image/SignedImageCerts.cpp
keys image/ImageCert.cpp
lzmar image/LzmarDecoder.cpp image/LzmarCodec.cpp
lzma_alone image/LzmaBuffer.cpp
pac package/PacFile.cpp
pac_xml package/PacConfig.cpp app/XmlDocument.cpp
nvbin package/NvBinImage.cpp
nvproject package/NvProject.cpp package/NvProjectFiles.cpp
fbdev package/FbdevLoader.cpp
fbdev_layout package/FbdevLayout.cpp
sffs package/SffsLoader.cpp package/SffsLayout.cpp
cpio package/CpioArchive.cpp
fota package/FotaPack.cpp package/FotaPackV1.cpp package/FotaFromPac.cpp package/FotaCommands.cpp
fota_pack package/FotaPack.cpp package/FotaPackV1.cpp package/FotaBulk.cpp
fota_diff package/BlockDiff.cpp package/FotaBulk.cpp package/FotaPack.cpp
hwdesc hwdesc/DevDescReader.cpp hwdesc/HwXmlSource.cpp hwdesc/ExpressionEvaluator.cpp app/XmlDocument.cpp
hwdesc_tweak hwdesc/DevDescTweak.cpp
download_request download/RequestParser.cpp
trace_decoder tracelib/TraceDatabase.cpp
trace_formatter tracelib/QvmPrintf.cpp tracelib/TraceText.cpp
EOF
}

for tool in clang clang++ llvm-profdata llvm-cov; do
  command -v "$tool" > /dev/null || { echo "coverage.sh: $tool not found (Debian: clang, llvm)" >&2; exit 1; }
done
launcher=()
if command -v ccache > /dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
flags="-fprofile-instr-generate -fcoverage-mapping"
cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ "${launcher[@]}" -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS=-fprofile-instr-generate -DCMAKE_SHARED_LINKER_FLAGS=-fprofile-instr-generate \
  > /dev/null

fuzz_dir=$build/tests/fuzz
if [ $# -gt 0 ]; then
  targets=("$@")
else
  # Configuring wrote the list of targets.
  mapfile -t targets < "$fuzz_dir/fuzzers.txt"
fi
for name in "${targets[@]}"; do
  readers | grep -q "^$name " || { echo "coverage.sh: no reader files listed for $name" >&2; exit 1; }
done
ninja -C "$build" -j "$jobs" korvex_fuzz_seeds "${targets[@]/#/fuzz_}" > /dev/null

out=$build/coverage
mkdir -p "$out"
printf '%-18s %18s %18s  %s\n' target lines branches "reader files"
for name in "${targets[@]}"; do
  read -r -a files <<< "$(readers | sed -n "s/^$name //p")"
  inputs=("$fuzz_dir/seeds/$name")
  [ -d "$source_dir/tests/fuzz/$name" ] && inputs+=("$source_dir/tests/fuzz/$name")
  [ -n "$corpus" ] && [ -d "$corpus/$name" ] && [ -n "$(ls -A "$corpus/$name")" ] && inputs+=("$corpus/$name")
  rm -f "$out/$name".*.profraw
  # A scratch folder of the run's own, as run_fuzzers.sh gives.
  scratch=$(mktemp -d)
  KORVEX_FUZZ_SCRATCH=$scratch LLVM_PROFILE_FILE="$out/$name.%p.profraw" \
    "$fuzz_dir/fuzz_$name" --replay "${inputs[@]}" > "$out/$name.log" 2>&1 ||
    echo "coverage.sh: fuzz_$name failed on an input, see $out/$name.log" >&2
  rm -rf "$scratch"
  llvm-profdata merge -sparse "$out/$name".*.profraw -o "$out/$name.profdata"
  rm -f "$out/$name".*.profraw
  # Shared libraries of the build the target loads carry their own
  # coverage.
  objects=()
  while read -r library; do
    objects+=(-object "$library")
  done < <(ldd "$fuzz_dir/fuzz_$name" | awk -v build="$build/" 'index($3, build) == 1 { print $3 }')
  # The build names sources as BUILD/../dir/file.cpp: files are matched by
  # their normalized path.
  llvm-cov export "$fuzz_dir/fuzz_$name" "${objects[@]}" -instr-profile="$out/$name.profdata" -summary-only |
    python3 -c '
import json, os, sys
name, source, details, files = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
wanted = {os.path.join(source, f): f for f in files}
rows = {}
for entry in json.load(sys.stdin)["data"][0]["files"]:
    path = os.path.normpath(entry["filename"])
    if path in wanted:
        rows[wanted[path]] = entry["summary"]
def cell(summaries, kind):
    covered = sum(s[kind]["covered"] for s in summaries)
    count = sum(s[kind]["count"] for s in summaries)
    return "%5d/%-5d %5.1f%%" % (covered, count, 100.0 * covered / count if count else 100.0)
with open(details, "w") as f:
    for file in files:
        summary = rows.get(file)
        if summary:
            f.write("%-40s %18s %18s\n" % (file, cell([summary], "lines"), cell([summary], "branches")))
        else:
            f.write("%-40s not in the target\n" % file)
summaries = list(rows.values())
print("%-18s %18s %18s  %s" % (name, cell(summaries, "lines"), cell(summaries, "branches"), " ".join(files)))
' "$name" "$source_dir" "$out/$name.txt" "${files[@]}"
done
