#!/usr/bin/python3
"""qvm_tools through ctypes, as outside scripts (and its tests) load it: the
decoder's cost must grow with the frames and the sectors, not with their
square.

  stream in one call      n inline frames of 24 bytes handed over in one
                          pyQvmAnalyze call, then drained with count 0
                          (n = 30,000)
  stream in 1 MiB pieces  the same frames in pieces of 1 MiB, each drained
  frames by trace id      n sectors of one item each, then n frames by
                          trace id, one in each sector (n = 20,000)

Each run is a python process that loads the library, makes its input and
takes its own CPU seconds (user+sys, getrusage) around the decode loop
alone; the runs at n and at 10n are taken in turn, pinned to one core
(BENCH_CPU), medians of RUNS runs (default 5, at least 5). The peer of the
row at 10n is the run at n scaled by 10, what a linear path costs there;
the row meets its goal when the time grew at most 13 times (a quadratic
path grows about 100 times). The peak is the process's largest resident
size.

Usage: bench/trace_bench.py [BUILD_DIR] [ROW...]
       (QVM_TOOLS overrides the library, TRACE_N scales every n by a factor,
       BENCH_RUNS the runs)
"""

import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from benchtable import Sample, _start_pinned, bench_cpu, emit  # noqa: E402

RUNS = max(5, int(os.environ.get("BENCH_RUNS", "5")))
SCALE = float(os.environ.get("TRACE_N", "1"))
GOAL = 13.0

# The run itself: python3 -c CHILD LIBRARY ROW N; prints "SECONDS PEAK_KIB"
# last.
CHILD = r"""
import ctypes, resource, struct, sys
sys.path.insert(0, %r)
from tracelib_support import frame, id_record, inline_record, load_qvm_tools
lib = load_qvm_tools(sys.argv[1])
row, n = sys.argv[2], int(sys.argv[3])
text, raw = ctypes.create_string_buffer(8192 + 16), ctypes.create_string_buffer(8192)
analyze = lib.pyQvmAnalyze
lib.pyQvmInitDB()
if row == "frames by trace id":
    for i in range(n):
        lib.pyQvmAddDBSector(0x1000 * i, 1)
        lib.pyQvmAddDBItem(0x1000 * i, 0x1000 * i, b"id %%d", 5)
    frames = [frame(id_record(0x1000 * i, struct.pack("<I", i))) for i in range(n)]
    pieces = None
else:
    stream = b"".join(frame(inline_record(b"n=%%d", struct.pack("<I", i))) for i in range(n))
    assert len(stream) == 24 * n
    step = len(stream) if row == "stream in one call" else 1 << 20
    pieces = [stream[i:i + step] for i in range(0, len(stream), step)]
decoded = 0
start = resource.getrusage(resource.RUSAGE_SELF)
if pieces is None:
    for f in frames:
        decoded += analyze(f, len(f), text, None, None, None, None, raw) > 0
else:
    for piece in pieces:
        got = analyze(piece, len(piece), text, None, None, None, None, raw)
        while got > 0:
            decoded += 1
            got = analyze(None, 0, text, None, None, None, None, raw)
end = resource.getrusage(resource.RUSAGE_SELF)
if decoded != n:
    sys.exit("decoded %%d of %%d frames" %% (decoded, n))
print(end.ru_utime + end.ru_stime - start.ru_utime - start.ru_stime, end.ru_maxrss)
""" % os.path.join(HERE, "..", "tests", "tracelib")

ROWS = [
    ("stream in one call", "frames", 30000),
    ("stream in 1 MiB pieces", "frames", 30000),
    ("frames by trace id", "sectors", 20000),
]


def one_run(library, row, n):
    p = _start_pinned([sys.executable, "-c", CHILD, library, row, str(n)], bench_cpu(), stdout=subprocess.PIPE)
    out, _ = p.communicate()
    if p.returncode != 0:
        sys.exit("failed (%d): %s at %d" % (p.returncode, row, n))
    # The last line: a piece that ends inside a frame has the library print its length line.
    seconds, kib = out.splitlines()[-1].split()
    return float(seconds), int(kib)


def growth_rows(library, row, unit, n):
    runs = {n: [], 10 * n: []}
    for _ in range(RUNS):
        for count in runs:
            runs[count].append(one_run(library, row, count))
    small, large = (Sample(statistics.median(s for s, _ in r), max(k for _, k in r), [s for s, _ in r], "cpu")
                    for r in runs.values())
    growth = large.seconds / small.seconds if small.seconds > 0 else float("inf")
    emit("qvm_tools " + row, "%d %s" % (n, unit), small, None, "info")
    linear = Sample(10 * small.seconds, small.peak_kib, [10 * t for t in small.runs], "cpu")
    result = emit("qvm_tools %s (peer: n x10)" % row, "%d: %.1fx per 10x" % (10 * n, growth), large, linear,
                  "time<=%.1fx" % (GOAL / 10))
    print("  %s: %.3fs at %d, %.3fs at %d: %.1fx per 10x, goal %.0fx, %s; runs %s / %s"
          % (row, small.seconds, n, large.seconds, 10 * n, growth, GOAL, "met" if result["met"] else "NOT met",
             " ".join("%.3f" % t for t in small.runs), " ".join("%.3f" % t for t in large.runs)), flush=True)


def main():
    args = sys.argv[1:]
    build = os.path.abspath(args.pop(0) if args and os.path.isdir(args[0]) else os.path.join(HERE, "..", "build"))
    library = os.environ.get("QVM_TOOLS", os.path.join(build, "tracelib", "libqvm_tools.so"))
    chosen = set(args)
    print("CPU seconds (user+sys) of the decode loop, medians of %d runs at n and 10n in turn, pinned to one core; "
          "peer of a row at 10n: our run at n x10; library %s" % (RUNS, library), flush=True)
    for row, unit, n in ROWS:
        if not chosen or row in chosen:
            growth_rows(library, row, unit, max(1, int(n * SCALE)))


if __name__ == "__main__":
    main()
